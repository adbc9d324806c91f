// The examples of the CommonMark reference (version 0.30, as cmark 0.30
// implements it) rendered through md_to_html.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "markdown/markdown.hpp"
#include "tests/support/param_names.hpp"

namespace {

struct Example {
  int number;
  std::string markdown;
  std::string html;
};

const std::map<std::string, std::vector<Example>>& examples_by_section() {
  static const auto sections = [] {
    std::map<std::string, std::vector<Example>> by_section;
    std::ifstream in(VARDEK_SOURCE_DIR "/tests/fixtures/commonmark-spec.json");
    const auto examples = nlohmann::json::parse(in);
    for (const auto& e : examples)
      by_section[e.at("section").get<std::string>()].push_back(
          {e.at("example").get<int>(), e.at("markdown").get<std::string>(), e.at("html").get<std::string>()});
    return by_section;
  }();
  return sections;
}

// Every heading carries an id and an anchor that the reference output lacks.
std::string without_heading_anchors(const std::string& html) {
  static const std::regex anchor(R"re(<h([1-6]) id="[^"]*"><a class="anchor" aria-hidden="true" href="#[^"]*"></a>)re");
  return std::regex_replace(html, anchor, "<h$1>");
}

void check_section(const std::string& section, bool safe) {
  const auto& sections = examples_by_section();
  auto it = sections.find(section);
  ASSERT_NE(it, sections.end()) << section;
  for (const Example& e : it->second) {
    SCOPED_TRACE(fmt::format("example {}:\n{}", e.number, e.markdown));
    EXPECT_EQ(without_heading_anchors(markdown::md_to_html(e.markdown, std::nullopt, safe)), e.html);
  }
}

const std::vector<std::string> all_sections = {
    "Tabs", "Backslash escapes", "Entity and numeric character references", "Precedence", "Thematic breaks",
    "ATX headings", "Setext headings", "Indented code blocks", "Fenced code blocks", "HTML blocks",
    "Link reference definitions", "Paragraphs", "Blank lines", "Block quotes", "List items", "Lists", "Inlines",
    "Code spans", "Emphasis and strong emphasis", "Links", "Images", "Autolinks", "Raw HTML", "Hard line breaks",
    "Soft line breaks", "Textual content"};

// Safe mode replaces raw HTML by comments on purpose, so it is held to the
// reference only in the sections none of whose examples contain raw HTML.
// These do: besides the two HTML sections, escapes, entities, emphasis,
// code spans, links and line breaks test their rules inside HTML tags or
// comments, and two list examples separate lists with an empty comment.
const std::set<std::string> sections_with_raw_html = {
    "HTML blocks",    "Raw HTML",   "Backslash escapes", "Entity and numeric character references",
    "Emphasis and strong emphasis", "Code spans",        "Links",
    "Link reference definitions",   "Lists",             "Hard line breaks"};

std::vector<std::string> sections_without_raw_html() {
  std::vector<std::string> out;
  for (const std::string& s : all_sections)
    if (!sections_with_raw_html.contains(s)) out.push_back(s);
  return out;
}

const auto section_names = test_support::param_names([](const std::string& section) { return section; });

// Unsafe mode lets raw HTML through as cmark does, so every section is checked.
class CommonMarkUnsafe : public ::testing::TestWithParam<std::string> {};
TEST_P(CommonMarkUnsafe, RendersLikeTheReference) { check_section(GetParam(), false); }
INSTANTIATE_TEST_SUITE_P(Reference, CommonMarkUnsafe, ::testing::ValuesIn(all_sections), section_names);

class CommonMarkSafe : public ::testing::TestWithParam<std::string> {};
TEST_P(CommonMarkSafe, RendersLikeTheReference) { check_section(GetParam(), true); }
INSTANTIATE_TEST_SUITE_P(Reference, CommonMarkSafe, ::testing::ValuesIn(sections_without_raw_html()), section_names);

TEST(CommonMarkFixture, EverySectionIsChecked) {
  std::size_t count = 0;
  std::set<std::string> fixture_sections;
  for (const auto& [section, examples] : examples_by_section()) {
    fixture_sections.insert(section);
    count += examples.size();
  }
  EXPECT_EQ(fixture_sections, std::set<std::string>(all_sections.begin(), all_sections.end()));
  EXPECT_EQ(count, 652u);
}

}  // namespace
