/*
 * Tests HTML serialisation built from the el, text, raw and flag node builders. A table of node
 * trees with their exact output runs through html::to_string as a parameterised suite, and
 * separate tests cover the doctype wrapper, void elements, subtrees placed more than once and the
 * escape functions. A second parameterised suite checks xml_escape, which must turn any byte
 * string into well-formed XML text.
 */
#include "platform/html/html.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/param_names.hpp"

namespace {

using html::el;
using html::flag;
using html::raw;
using html::text;

// name serves both as the failure printout, through PrintTo, and as the generated test name,
// through param_names.
struct Case {
  const char* name;
  html::Node node;
  std::string expected;
};
// gtest calls PrintTo to show a parameter; printing only the name keeps failure output short
// instead of dumping the node tree.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Serialise : public testing::TestWithParam<Case> {};

TEST_P(Serialise, WritesExactly) { EXPECT_EQ(html::to_string(GetParam().node), GetParam().expected); }

// The expected strings show that text escapes <, > and & but not quotes, that attributes also
// escape the double quote, and that script and style content is written literally. The one
// exception is a "</" followed by the element's own name in any case, which gets a backslash
// before the slash; an incomplete name or another tag is left alone.
INSTANTIATE_TEST_SUITE_P(
    All, Serialise,
    testing::Values(
        Case{"empty element", el("div"), "<div></div>"},
        Case{"attributes keep their order",
             el("input", {{"type", "search"}, {"id", "sha256"}, flag("required"), {"name", "sha256"}}),
             R"(<input type="search" id="sha256" required name="sha256">)"},
        Case{"reversed order stays reversed", el("a", {{"class", "link"}, {"href", "/"}}),
             R"(<a class="link" href="/"></a>)"},
        Case{"empty attribute value is kept", el("div", {{"class", ""}, {"style", ""}}),
             R"(<div class="" style=""></div>)"},
        Case{"children in order",
             el("p", {}, {text("a"), el("br"), text("b"), el("code", {}, {text("c")})}),
             "<p>a<br>b<code>c</code></p>"},
        Case{"text escapes markup characters", el("p", {}, {text(R"(<b>"x" & 'y'</b>)")}),
             R"(<p>&lt;b&gt;"x" &amp; 'y'&lt;/b&gt;</p>)"},
        Case{"attribute escapes quotes too", el("a", {{"href", R"(/x?a=1&b="2"<>)"}}),
             R"(<a href="/x?a=1&amp;b=&quot;2&quot;&lt;&gt;"></a>)"},
        Case{"entities in text are not decoded", text("&amp;"), "&amp;amp;"},
        Case{"raw passes through", el("article", {}, {raw("<h3 id=\"a\">A &amp; B</h3>")}),
             "<article><h3 id=\"a\">A &amp; B</h3></article>"},
        Case{"non-ASCII text is written as UTF-8", el("span", {{"title", "exited 0"}}, {text("\u2611")}),
             "<span title=\"exited 0\">\u2611</span>"},
        Case{"void elements have no end tag",
             el("head", {}, {el("meta", {{"charset", "UTF-8"}}), el("img", {{"src", "/i.png"}})}),
             R"(<head><meta charset="UTF-8"><img src="/i.png"></head>)"},
        Case{"style content is not entity-escaped",
             el("style", {{"type", "text/css"}}, {text("a > b { font-family: \"Courier New\"; } a::before { content: '&'; }")}),
             "<style type=\"text/css\">a > b { font-family: \"Courier New\"; } a::before { content: '&'; }</style>"},
        Case{"script content is not entity-escaped", el("script", {}, {text("if (a < b && c) x = \"y\";")}),
             "<script>if (a < b && c) x = \"y\";</script>"},
        Case{"script cannot be closed from inside", el("script", {}, {text("s = \"</script><b>\"; t = \"</SCRIPT\"")}),
             "<script>s = \"<\\/script><b>\"; t = \"<\\/SCRIPT\"</script>"},
        Case{"style cannot be closed from inside", el("style", {}, {text("/* </style> */ a{}"), text("</Style")}),
             "<style>/* <\\/style> */ a{}<\\/Style</style>"},
        Case{"other closing tags inside script stay", el("script", {}, {text("\"</div></scrip\"")}),
             "<script>\"</div></scrip\"</script>"},
        Case{"only the script's own text is literal",
             el("div", {}, {el("script", {}, {text("<")}), text("<")}), "<div><script><</script>&lt;</div>"}),
    test_support::param_names([](const Case& c) { return c.name; }));

TEST(Html, DocumentStartsWithTheDoctype) {
  EXPECT_EQ(html::document(el("html", {}, {el("head"), el("body")})),
            "<!DOCTYPE html>\n<html><head></head><body></body></html>");
}

// el throws when a void element is given children, so the mistake surfaces where the node is
// built, not when it is serialised.
TEST(Html, VoidElementsRejectChildren) {
  for (const char* name : {"br", "img", "input", "meta", "hr", "link"}) {
    EXPECT_TRUE(html::is_void_element(name)) << name;
    EXPECT_THROW(el(name, {}, {text("x")}), std::invalid_argument) << name;
  }
  for (const char* name : {"div", "p", "script", "style", "textarea"}) EXPECT_FALSE(html::is_void_element(name)) << name;
}

TEST(Html, SharedSubtreesSerialiseWherePlaced) {
  // crumb is placed twice in list and list twice in nav; each placement writes the whole subtree,
  // giving four li elements in all.
  html::Node crumb = el("li", {}, {text("Home")});
  html::Node list = el("ul", {}, {crumb, crumb});
  EXPECT_EQ(html::to_string(el("nav", {}, {list, list})),
            "<nav><ul><li>Home</li><li>Home</li></ul><ul><li>Home</li><li>Home</li></ul></nav>");
}

TEST(Html, EscapeFunctions) {
  // The two escapes differ only in the double quote; the single quote is left as it is by both.
  EXPECT_EQ(html::escape_text("a<b>&\"'"), "a&lt;b&gt;&amp;\"'");
  EXPECT_EQ(html::escape_attribute("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;'");
  EXPECT_EQ(html::escape_text(""), "");
}

struct XmlCase {
  std::string input;
  std::string expected;
};

class XmlEscape : public testing::TestWithParam<XmlCase> {};

// Whatever the input, the output is UTF-8 that XML 1.0 accepts as
// character data and as an attribute value.
TEST_P(XmlEscape, GivesWellFormedText) { EXPECT_EQ(html::xml_escape(GetParam().input), GetParam().expected); }

// Control characters other than tab, LF and CR become U+FFFD, and DEL passes through. In the
// malformed cases each rejected byte gives one U+FFFD, as the counts show, and single quotes
// become &#39;.
INSTANTIATE_TEST_SUITE_P(
    Html, XmlEscape,
    testing::Values(XmlCase{"a&b<c>\"d'e", "a&amp;b&lt;c&gt;&quot;d&#39;e"},
                    XmlCase{"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
                    XmlCase{"esc\x1b[0m nul" + std::string(1, '\0'), "esc\uFFFD[0m nul\uFFFD"},
                    XmlCase{"\xC3\xB6 \xE2\x82\xAC \xF0\x9F\x8E\x89 \x7F", "\xC3\xB6 \xE2\x82\xAC \xF0\x9F\x8E\x89 \x7F"},
                    // Not UTF-8: a lone continuation byte, a cut sequence, an
                    // overlong form, a surrogate, a byte past U+10FFFF.
                    XmlCase{"\x80|\xC3|\xC0\xAF|\xED\xA0\x80|\xF5\x80\x80\x80",
                            "\uFFFD|\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD"},
                    XmlCase{"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "\uFFFD\uFFFD\uFFFD"}));

}  // namespace
