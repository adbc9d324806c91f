// The site style sheet: every class of the rendered pages has a rule, and
// the site's own rules hold.
#include "views/styles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/views/page_inputs.hpp"
#include "views/compare.hpp"
#include "views/pages.hpp"

namespace {

using representation::build;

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

// The pages rendered from inputs that take every branch that adds classes:
// README, failed builds, Solo5 notes, a debug artifact, reproductions and a
// difference in every comparison section.
struct Page {
  const char* name;
  html::Node node;
};

std::vector<Page> rendered_pages() {
  using namespace page_inputs;
  const build ok = make_build(U, T);
  const build failed = make_build(uuid_n(1), T, vardek::Exited{1});
  const build other = make_build(uuid_n(2), T);
  views::builds::JobsBySection jobs;
  jobs["section"].push_back({"j", "synopsis", {{"debian-12", ok, binary}},
                             views::builds::Latest{ok, solo5::Manifest{1, {}}, solo5::Abi{solo5::Target::hvt, 1}}});
  const std::vector<model::JobBuild> job_builds{{ok, binary}, {failed, std::nullopt}};
  views::job_build::Page build_page{.job_name = "j", .build = ok};
  build_page.artifacts = {binary, {"bin/hello world.hvt.debug", std::string(32, '\0'), 1}};
  build_page.main_binary = binary;
  build_page.solo5 = views::Solo5Info{solo5::Manifest{1, {{"disk", solo5::DeviceType::block_basic}}},
                                      solo5::Abi{solo5::Target::hvt, 2}};
  build_page.same_input_same_output = build_page.different_input_same_output =
      build_page.same_input_different_output = {other};
  build_page.latest = build_page.next = build_page.previous = other;
  views::job_build::Page failed_page{.job_name = "j", .build = failed};
  const auto every = comparison::every_difference();
  using comparison::left, comparison::right;
  static const views::job::Readme readme = views::job::render_readme("# j\n\nA *unikernel*.", 1u << 20);
  return {
      {"index", views::builds::make(model::Expiry::Filter, jobs)},
      {"index of all jobs", views::builds::make(model::Expiry::ShowAll, jobs)},
      {"job", views::job::make(model::JobBuilds::WithMainBinary, "j", "debian-12", &readme, job_builds)},
      {"job with failed builds", views::job::make(model::JobBuilds::WithFailed, "j", std::nullopt, nullptr, job_builds)},
      {"build", views::job_build::make(build_page)},
      {"failed build", views::job_build::make(failed_page)},
      {"failed builds", views::failed_builds(0, 10, {{"j", failed}})},
      {"no failed builds", views::failed_builds(0, 10, {})},
      {"comparison", views::compare_builds("a", "b", left, right, every.env, every.pkgs, every.opam)},
      {"comparison without differences",
       views::compare_builds("a", "b", left, right, {}, {}, comparison::no_opam_changes())},
      {"not found", views::page_not_found("/nowhere", "https://example.org/")},
      // A shared block that no page shows yet, so its classes stay checked.
      {"toggleable block", views::layout("t", {views::toggleable("id", "Show", {})})},
  };
}

// Each class of a `class` attribute, with the pages that use it.
using ClassUses = std::map<std::string, std::set<std::string>>;

void collect_classes(const std::string& page_name, const std::string& html, ClassUses& out) {
  static const std::regex attribute("class=\"([^\"]*)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), attribute), end; it != end; ++it) {
    std::istringstream names((*it)[1].str());
    for (std::string cls; names >> cls;) out[cls].insert(page_name);
  }
}

const ClassUses& classes_of_pages() {
  static const ClassUses uses = [] {
    ClassUses out;
    for (const Page& p : rendered_pages()) collect_classes(p.name, html::document(p.node), out);
    return out;
  }();
  return uses;
}

// The media block a class's rule belongs in: its variant prefix decides. The
// two dark classes of the body are forced by the root's "dark" class too, so
// they sit at the top level.
std::string expected_media(const std::string& cls) {
  if (cls.starts_with("md:")) return "@media (min-width:768px)";
  if (cls.starts_with("dark:") && cls != "dark:bg-black-molly" && cls != "dark:text-gray-50")
    return "@media (prefers-color-scheme:dark)";
  if (cls.starts_with("motion-reduce:")) return "@media (prefers-reduced-motion:reduce)";
  return "top";
}

std::string pages_of(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

TEST(Styles, EveryClassThePagesUseHasARuleInItsPlace) {
  const ClassUses& uses = classes_of_pages();
  for (const auto& [cls, pages] : uses) {
    EXPECT_EQ(media_of(cls), expected_media(cls)) << cls << " (used by " << pages_of(pages) << ")";
    if (cls.starts_with("hover:")) {
      EXPECT_NE(rule(selector(cls) + ":hover"), "") << cls;
    }
  }
}

// Guards the collection itself: classes that the fixtures' branches put on
// each page must be among those checked above.
TEST(Styles, ClassesAreCollectedFromEveryPage) {
  const ClassUses& uses = classes_of_pages();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"index", "md:grid-cols-2"},
      {"index", "md:grid-cols-3"},
      {"index", "link-red"},
      {"job", "p-4"},
      {"job", "anchor"},
      {"job with failed builds", "divide-y"},
      {"build", "md:grid-cols-2"},
      {"build", "mb-2"},
      {"build", "list-disc"},
      {"failed builds", "py-2"},
      {"no failed builds", "text-4xl"},
      {"comparison", "code-diff"},
      {"comparison", "text-md"},
      {"not found", "dark:bg-black-molly"},
      {"toggleable block", "toggleable-descr"},
  };
  for (const auto& [page, cls] : expected) {
    auto it = uses.find(cls);
    EXPECT_TRUE(it != uses.end() && it->second.contains(page)) << cls << " on " << page;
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

TEST(Styles, TwoColumnBlocksSpacingDiffLinesAndHeadingAnchors) {
  struct Case {
    std::string selector, media, declarations;
  };
  const std::vector<Case> cases{
      // The index header and the build page: information beside the frames.
      {selector("md:grid-cols-2"), "@media (min-width:768px)", "grid-template-columns:repeat(2,minmax(0,1fr))"},
      {selector("mb-2"), "", "margin-bottom:.5rem"},
      {selector("text-md"), "", "font-size:1rem;line-height:1.5rem"},
      // A README heading's link to itself: a "#" left of the heading while the pointer is on it.
      {selector("anchor"), "", "position:absolute;margin-left:-.9em;color:rgb(54 156 140);visibility:hidden"},
      {selector("anchor") + "::before", "", "content:\"#\""},
      {":hover>" + selector("anchor"), "", "visibility:visible"},
      // One item per line, long package names and versions wrap inside the column.
      {selector("code-diff"), "",
       "display:block;white-space:pre-wrap;overflow-wrap:anywhere;font-family:ui-monospace,SFMono-Regular,Menlo,"
       "Monaco,Consolas,\"Liberation Mono\",\"Courier New\",monospace"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule(c.selector, c.media), c.declarations) << c.selector;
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
