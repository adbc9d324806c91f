// The site style sheet: every class the pages use has a rule, and the
// site's own rules hold.
#include "views/styles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string css(styles::css());

// ".md:block" is written ".md\:block" in a selector, "bg-gray-500/25" as "bg-gray-500\/25".
std::string selector(const std::string& cls) {
  std::string out = ".";
  for (char c : cls) {
    if (c == ':' || c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct Rule {
  std::string media;  // the enclosing @media prelude, "" at top level
  std::vector<std::string> selectors;
  std::string declarations;
};

std::string trim(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.erase(s.begin());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

// Enough of CSS for this sheet: rules and one level of @media blocks.
std::vector<Rule> parse(const std::string& text) {
  std::vector<Rule> rules;
  std::string media;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('{', i);
    std::size_t close = text.find('}', i);
    if (close != std::string::npos && (open == std::string::npos || close < open)) {
      media.clear();  // the end of an @media block
      i = close + 1;
      continue;
    }
    if (open == std::string::npos) break;
    std::string prelude = trim(text.substr(i, open - i));
    if (prelude.starts_with("@media")) {
      media = prelude;
      i = open + 1;
      continue;
    }
    Rule r{media, {}, text.substr(open + 1, close - open - 1)};
    for (std::size_t a = 0, b; a <= prelude.size(); a = b + 1) {
      b = prelude.find(',', a);
      if (b == std::string::npos) b = prelude.size();
      r.selectors.push_back(trim(prelude.substr(a, b - a)));
    }
    rules.push_back(std::move(r));
    i = close + 1;
  }
  return rules;
}

const std::vector<Rule> rules = parse(css);

// The declarations of the rules whose selector list holds `sel`, joined by ";".
std::string rule(const std::string& sel, const std::string& media = "") {
  std::string out;
  for (const Rule& r : rules)
    if (r.media == media && std::find(r.selectors.begin(), r.selectors.end(), sel) != r.selectors.end())
      out += (out.empty() ? "" : ";") + r.declarations;
  return out;
}

// The value each property ends with after all rules for `sel`, later ones winning.
std::map<std::string, std::string> computed(const std::string& sel) {
  std::map<std::string, std::string> out;
  std::string decls = rule(sel) + ";";
  for (std::size_t a = 0, b; (b = decls.find(';', a)) != std::string::npos; a = b + 1) {
    std::string d = decls.substr(a, b - a);
    if (auto colon = d.find(':'); colon != std::string::npos) out[d.substr(0, colon)] = d.substr(colon + 1);
  }
  return out;
}

// Whether some rule (in any media block) has a selector that uses `cls`.
std::string media_of(const std::string& cls) {
  const std::string sel = selector(cls);
  for (const Rule& r : rules)
    for (const auto& s : r.selectors) {
      auto pos = s.find(sel);
      if (pos == std::string::npos) continue;
      char after = pos + sel.size() < s.size() ? s[pos + sel.size()] : '\0';
      if (after == '\0' || after == ':' || after == '>' || after == ' ') return r.media.empty() ? "top" : r.media;
    }
  return "";
}

const std::vector<std::string> classes{
    // layout
    "container", "wrap", "block", "inline-block", "flex", "inline-flex", "grid", "hidden", "w-full", "min-w-full",
    "flex-none", "flex-col", "items-start", "items-end", "items-center", "justify-center", "justify-between",
    "justify-items-center", "gap-4", "gap-8", "space-x-2", "space-x-4", "space-y-2", "grid-cols-2", "grid-cols-3",
    "col-span-1", "col-span-3", "m-auto", "mx-auto", "my-2", "my-4", "p-2", "p-4", "p-10", "px-2", "px-4", "py-2",
    "py-4",
    // text
    "text-center", "text-right", "text-sm", "text-lg", "text-xl", "text-2xl", "text-4xl", "text-7xl", "font-bold",
    "font-semibold", "font-medium", "uppercase", "list-disc", "list-inside",
    // colour
    "bg-black-molly", "bg-gray-50", "bg-gray-100", "bg-gray-500/25", "bg-primary-500", "bg-primary-800",
    "bg-secondary-500", "bg-secondary-700", "text-gray-50", "text-gray-300", "text-gray-800", "text-primary-500",
    "text-primary-800", "text-secondary-500", "text-secondary-700", "link", "link-red",
    // borders and effects
    "rounded", "rounded-md", "rounded-lg", "rounded-xl", "rounded-2xl", "rounded-3xl", "rounded-full", "border",
    "border-t-1", "border-collapse", "divide-y", "divide-gray-200", "divide-gray-600", "shadow-md", "outline-0",
    "ring-primary-200", "cursor-pointer",
    // variants
    "hover:border-primary-200", "hover:border-transparent", "hover:bg-gray-200", "hover:bg-primary-100",
    "hover:bg-primary-700", "hover:bg-primary-800", "hover:bg-secondary-100", "hover:bg-secondary-700",
    "hover:bg-secondary-800", "hover:bg-opacity-50", "hover:font-bold", "hover:text-gray-50", "hover:text-primary-400",
    "hover:text-primary-50", "hover:text-primary-500", "hover:text-primary-700", "hover:text-primary-800",
    "hover:text-secondary-800", "md:block", "md:flex", "md:grid", "md:grid-cols-3", "md:grid-cols-4",
    "md:grid-cols-5", "md:col-span-1", "md:col-span-3", "md:text-7xl", "dark:bg-black-molly", "dark:text-gray-50",
    "dark:border-gray-700", "dark:bg-gray-900", "dark:text-gray-300", "dark:after:bg-gray-300",
    "dark:peer-checked:bg-primary-500", "dark:peer-focus:outline-gray-300",
    "dark:peer-focus:peer-checked:outline-primary-500", "motion-reduce:transition-opacity", "toggleable",
    "toggleable-descr"};

TEST(Styles, EveryClassHasARuleInItsPlace) {
  for (const auto& cls : classes) {
    std::string expected = "top";
    if (cls.starts_with("md:")) expected = "@media (min-width:768px)";
    if (cls.starts_with("dark:") && cls != "dark:bg-black-molly" && cls != "dark:text-gray-50")
      expected = "@media (prefers-color-scheme:dark)";
    if (cls.starts_with("motion-reduce:")) expected = "@media (prefers-reduced-motion:reduce)";
    EXPECT_EQ(media_of(cls), expected) << cls;
    if (cls.starts_with("hover:")) {
      EXPECT_NE(rule(selector(cls) + ":hover"), "") << cls;
    }
  }
}

TEST(Styles, DarkClassOnTheRootForcesTheDarkColours) {
  EXPECT_EQ(rule(".dark " + selector("dark:bg-black-molly")), "background-color:#0b0d12!important;color:#fff!important");
  EXPECT_EQ(rule(".dark " + selector("dark:text-gray-50")), "color:#fff!important");
}

TEST(Styles, LogoPlacement) {
  EXPECT_EQ(rule("#tamsor-logo"),
            "position:fixed;top:30%;left:0;transform:translate(-20%,100%) rotate(270deg);max-width:40vw;"
            "max-height:90vh;z-index:10;pointer-events:none");
  EXPECT_EQ(rule("#tamsor-logo", "@media (max-width:767px),(max-height:740px)"), "display:none!important");
}

TEST(Styles, BreadcrumbsLinksAndBlocks) {
  EXPECT_EQ(rule("nav ul"), "display:flex;flex-wrap:wrap;list-style:none");
  EXPECT_EQ(rule("nav li+li::before"), "content:\"\\2192\"");  // the arrow before every crumb but the first
  EXPECT_EQ(rule("nav a"), "padding:.5em 1em");
  const std::string mono =
      "font-family:ui-monospace,SFMono-Regular,Menlo,Monaco,Consolas,\"Liberation Mono\",\"Courier New\",monospace";
  EXPECT_EQ(rule(".link"), "text-decoration:underline;" + mono + ";color:rgb(54 156 140)");
  EXPECT_EQ(rule(".link-red"), "text-decoration:underline;" + mono + ";color:rgb(255 78 51)");
  EXPECT_EQ(rule(".wrap"), "word-break:normal;overflow-wrap:anywhere");
  EXPECT_EQ(rule("article"), "border:1px solid");
  EXPECT_EQ(computed("h1")["font-size"], "2.5rem");  // after the reset of headings
  EXPECT_EQ(computed("h1")["font-weight"], "700");
  EXPECT_EQ(rule("th"),
            "text-align:center;font-weight:700;text-transform:uppercase;color:rgb(54 156 140);padding-top:1rem;"
            "padding-bottom:1rem");
  EXPECT_EQ(rule(".toggleable"), "display:none");
  EXPECT_EQ(rule("input:checked+.toggleable"), "display:block");
}

TEST(Styles, ContainerWidthsFollowTheViewport) {
  EXPECT_EQ(rule(".container"), "width:100%");
  for (std::string w : {"640", "768", "1024", "1280", "1536"})
    EXPECT_EQ(rule(".container", "@media (min-width:" + w + "px)"), "max-width:" + w + "px") << w;
}

TEST(Styles, IsWellFormedAscii) {
  int depth = 0;
  for (char c : css) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    if (c == '{') ++depth;
    if (c == '}') {
      ASSERT_GE(--depth, 0);
    }
  }
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(css.find("</"), std::string::npos);  // cannot end its style element
}

}  // namespace
