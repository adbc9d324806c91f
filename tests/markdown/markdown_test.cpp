/*
 * Checks md_to_html against hand-written HTML: heading levels moved by an optional shift, heading
 * ids with matching anchors, safe mode replacing raw HTML (the default), links and images with
 * unsafe destinations, the absence of syntax extensions and replacement of invalid UTF-8.
 * is_unsafe_destination is checked directly from a table of URLs.
 */
#include "markdown/markdown.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;

// A heading as rendered: id, anchor, content.
std::string h(int level, const std::string& id, const std::string& content) {
  // The id appears twice, as the heading's id and as the anchor's fragment.
  return fmt::format(R"(<h{0} id="{1}"><a class="anchor" aria-hidden="true" href="#{1}"></a>{2}</h{0}>)", level,
                     id, content);
}

struct ShiftCase {
  std::string markdown;
  // nullopt means md_to_html is called without a shift.
  std::optional<int> shift;
  std::string html;
};

// The shifted level is clamped to 1..6: "#####" shifted by 2 gives 7 and renders h6, and INT_MAX
// or INT_MIN must clamp without overflow. Setext "=" is level 1 and "-" level 2 before shifting;
// an empty heading gets the id "heading".
TEST(MdToHtml, HeadingShift) {
  const std::vector<ShiftCase> cases = {
      {"## A\n", std::nullopt, h(2, "a", "A") + "\n"},
      {"## A\n", 0, h(2, "a", "A") + "\n"},
      {"# A\n", 2, h(3, "a", "A") + "\n"},
      {"##### A\n", 2, h(6, "a", "A") + "\n"},
      {"###### A\n", 2, h(6, "a", "A") + "\n"},
      {"# A\n", INT_MAX, h(6, "a", "A") + "\n"},
      {"   # A #\n", 1, h(2, "a", "A") + "\n"},
      {"A\n===\n", 2, h(2, "a", "A") + "\n"},
      {"A\n---\n", 1, h(2, "a", "A") + "\n"},
      {"A\nB\n=\n", 1, h(2, "a-b", "A\nB") + "\n"},
      {"## A\n", -1, h(1, "a", "A") + "\n"},
      {"A\n---\n", -5, h(1, "a", "A") + "\n"},
      {"###### A\n", INT_MIN, h(1, "a", "A") + "\n"},
      {"#\n", 2, h(3, "heading", "") + "\n"},
      // Only top-level headings move.
      {"> # A\n", 2, "<blockquote>\n" + h(1, "a", "A") + "\n</blockquote>\n"},
      {"- # A\n", 2, "<ul>\n<li>\n" + h(1, "a", "A") + "\n</li>\n</ul>\n"},
      {"# A\n\n> ## B\n\nC\n-\n", 3,
       h(4, "a", "A") + "\n<blockquote>\n" + h(2, "b", "B") + "\n</blockquote>\n" + h(2, "c", "C") + "\n"},
  };
  for (const ShiftCase& c : cases) {
    // {:?} prints the markdown with its newlines escaped.
    SCOPED_TRACE(fmt::format("{:?} shifted by {}", c.markdown, c.shift ? fmt::format("{}", *c.shift) : "none"));
    EXPECT_EQ(markdown::md_to_html(c.markdown, c.shift), c.html);
  }
}

// Heading content goes through inline rendering while the id comes from its text only: "a<b>" in
// code adds "ab", the image's alt text counts, the link title does not.
TEST(MdToHtml, HeadingContentIsRenderedInline) {
  EXPECT_EQ(markdown::md_to_html("# `a<b>` and *em* [l](/u \"t\") ![i](/p.png)\n"),
            h(1, "ab-and-em-l-i",
              R"(<code>a&lt;b&gt;</code> and <em>em</em> <a href="/u" title="t">l</a> <img src="/p.png" alt="i" />)") +
                "\n");
  // A hard break renders as <br /> but joins the id words with a single hyphen.
  EXPECT_EQ(markdown::md_to_html("Line  \nbreak\n===\n"), h(1, "line-break", "Line<br />\nbreak") + "\n");
}

std::vector<std::string> ids(const std::string& html) {
  static const std::regex id_re(R"re(<h[1-6] id="([^"]*)"><a class="anchor" aria-hidden="true" href="#([^"]*)">)re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), id_re), end; it != end; ++it) {
    // An anchor whose href differs from the heading id fails here, inside the caller's trace.
    EXPECT_EQ((*it)[1], (*it)[2]) << "anchor points elsewhere";
    out.push_back((*it)[1]);
  }
  return out;
}

struct IdCase {
  std::string markdown;
  std::vector<std::string> ids;
};

// Ids are lowercased, punctuation and tags dropped and runs of spaces joined by one hyphen; "_"
// and "-" stay, and "Ü" keeps its case. Duplicates get -1, -2 in document order, whatever the case
// or nesting. In the "A-1" case the explicit a-1 is taken, so the third heading skips to a-2.
TEST(MdToHtml, HeadingIds) {
  const std::vector<IdCase> cases = {
      {"# Hello, World!\n", {"hello-world"}},
      {"# snake_case and kebab-case\n", {"snake_case-and-kebab-case"}},
      {"#   Spaced   out  \n", {"spaced-out"}},
      {"# a &amp; b\n", {"a-b"}},
      {"# Café Ü\n", {"café-Ü"}},
      {"# a <span>b</span>\n", {"a-b"}},
      {"# !!!\n", {"heading"}},
      {"# A\n# A\n# a\n", {"a", "a-1", "a-2"}},
      {"# A-1\n# A\n# A\n", {"a-1", "a", "a-2"}},
      {"# Top\n> # Top\n- # Top\n", {"top", "top-1", "top-2"}},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_THAT(ids(markdown::md_to_html(c.markdown)), ElementsAreArray(c.ids));
  }
}

struct SafeCase {
  std::string markdown;
  std::string safe_html;
  std::string unsafe_html;
};

// A whole HTML block, markdown inside it included, becomes one block comment; each inline tag
// becomes its own inline comment. Code spans and entities are not raw HTML, so both modes agree on
// the last case.
TEST(MdToHtml, SafeModeReplacesRawHtml) {
  const std::string block = "<!-- CommonMark HTML block omitted -->";
  const std::string inline_ = "<!-- CommonMark raw HTML omitted -->";
  const std::vector<SafeCase> cases = {
      {"<script>alert(1)</script>\n", block + "\n", "<script>alert(1)</script>\n"},
      {"<div>\n*x*\n</div>\n\npara\n", block + "\n<p>para</p>\n", "<div>\n*x*\n</div>\n<p>para</p>\n"},
      {"a <b>x</b> c\n", "<p>a " + inline_ + "x" + inline_ + " c</p>\n", "<p>a <b>x</b> c</p>\n"},
      {"> <!-- note -->\n", "<blockquote>\n" + block + "\n</blockquote>\n",
       "<blockquote>\n<!-- note -->\n</blockquote>\n"},
      {"- <img src=x onerror=alert(1)>\n", "<ul>\n<li>\n" + block + "\n</li>\n</ul>\n",
       "<ul>\n<li>\n<img src=x onerror=alert(1)>\n</li>\n</ul>\n"},
      {"# a <i>b</i>\n", h(1, "a-b", "a " + inline_ + "b" + inline_) + "\n", h(1, "a-b", "a <i>b</i>") + "\n"},
      {"`<b>` and &lt;b&gt;\n", "<p><code>&lt;b&gt;</code> and &lt;b&gt;</p>\n",
       "<p><code>&lt;b&gt;</code> and &lt;b&gt;</p>\n"},
  };
  for (const SafeCase& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(markdown::md_to_html(c.markdown, std::nullopt, true), c.safe_html);
    EXPECT_EQ(markdown::md_to_html(c.markdown, std::nullopt, false), c.unsafe_html);
    EXPECT_EQ(markdown::md_to_html(c.markdown), c.safe_html) << "safe is the default";
  }
}

struct UrlCase {
  std::string url;
  bool unsafe;
};

// Schemes match case-insensitively and only at the start. data: passes only for image/png, gif,
// jpeg or webp, spelled lowercase, with optional ";" parameters and a comma; without the comma it
// is unsafe. A bare word or empty string is not unsafe.
TEST(IsUnsafeDestination, Table) {
  const std::vector<UrlCase> cases = {
      {"javascript:alert(1)", true},
      {"JavaScript:alert(1)", true},
      {"vbscript:msgbox", true},
      {"VBScript:msgbox", true},
      {"file:///etc/passwd", true},
      {"FILE:x", true},
      {"data:text/html,<script>", true},
      {"data:text/html;base64,PHNjcmlwdD4=", true},
      {"data:image/svg+xml,<svg/>", true},
      {"data:image/png;base64,iVBORw0KGgo=", false},
      {"data:image/gif,GIF89a", false},
      {"data:image/jpeg;charset=x;base64,/9j/", false},
      {"data:image/webp,RIFF", false},
      {"DATA:image/png,x", false},
      {"data:image/png;,", false},
      {"data:image/png", true},
      {"data:image/png;base64", true},
      {"data:image/pngx,y", true},
      {"data:image/PNG,x", true},
      {"data:,text", true},
      {"data:", true},
      {"http://example.org/javascript:x", false},
      {"https://example.org/a.png", false},
      {"mailto:a@example.org", false},
      {"/relative/file:x", false},
      {"#frag", false},
      {"javascript", false},
      {"", false},
  };
  for (const UrlCase& c : cases) EXPECT_EQ(markdown::is_unsafe_destination(c.url), c.unsafe) << c.url;
}

struct LinkCase {
  std::string markdown;
  std::string html;
};

// Entities are decoded before the check, so &#106;avascript is caught; reference definitions and
// autolinks are checked too, and an autolink keeps its text.
TEST(MdToHtml, UnsafeDestinationsAreEmptiedInBothModes) {
  const std::vector<LinkCase> cases = {
      {"[a](javascript:alert(1))\n", "<p><a href=\"\">a</a></p>\n"},
      {"[a](JAVASCRIPT:alert(1) \"t\")\n", "<p><a href=\"\" title=\"t\">a</a></p>\n"},
      {"[a](&#106;avascript:alert(1))\n", "<p><a href=\"\">a</a></p>\n"},
      {"[a]\n\n[a]: vbscript:x\n", "<p><a href=\"\">a</a></p>\n"},
      {"<javascript:alert(1)>\n", "<p><a href=\"\">javascript:alert(1)</a></p>\n"},
      {"<file:///etc/passwd>\n", "<p><a href=\"\">file:///etc/passwd</a></p>\n"},
      {"![i](data:text/html,x)\n", "<p><img src=\"\" alt=\"i\" /></p>\n"},
      {"![i](data:image/png;base64,AAAA)\n", "<p><img src=\"data:image/png;base64,AAAA\" alt=\"i\" /></p>\n"},
      {"[a](https://example.org/x?y=1&z=2)\n", "<p><a href=\"https://example.org/x?y=1&amp;z=2\">a</a></p>\n"},
      {"# [a](javascript:x)\n", h(1, "a", "<a href=\"\">a</a>") + "\n"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(markdown::md_to_html(c.markdown, std::nullopt, true), c.html);
    EXPECT_EQ(markdown::md_to_html(c.markdown, std::nullopt, false), c.html);
  }
}

// Tables, strikethrough, task items and bare www links stay plain paragraph text.
TEST(MdToHtml, NoSyntaxExtensions) {
  EXPECT_EQ(markdown::md_to_html("| a | b |\n|---|---|\n"), "<p>| a | b |\n|---|---|</p>\n");
  EXPECT_EQ(markdown::md_to_html("~~no~~ - [ ] task www.example.org \"q\"\n"),
            "<p>~~no~~ - [ ] task www.example.org &quot;q&quot;</p>\n");
}

TEST(MdToHtml, InvalidUtf8IsReplaced) {
  // The literal is split so that \xff does not swallow the b; EF BF BD is U+FFFD.
  EXPECT_EQ(markdown::md_to_html("a\xff" "b\n"), "<p>a\xef\xbf\xbd" "b</p>\n");
}

}  // namespace
