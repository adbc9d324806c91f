// The examples of the CommonMark reference (version 0.30, as cmark 0.30
// implements it) rendered through md_to_html.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "markdown/markdown.hpp"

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

class CommonMarkSection : public ::testing::TestWithParam<std::string> {};

TEST_P(CommonMarkSection, RendersLikeTheReference) {
  const auto& sections = examples_by_section();
  auto it = sections.find(GetParam());
  ASSERT_NE(it, sections.end());
  for (const Example& e : it->second) {
    SCOPED_TRACE(fmt::format("example {}:\n{}", e.number, e.markdown));
    EXPECT_EQ(without_heading_anchors(utils::md_to_html(e.markdown, std::nullopt, false)), e.html);
  }
}

const std::vector<std::string> checked_sections = {
    "Tabs", "Backslash escapes", "Entity and numeric character references", "Precedence", "Thematic breaks", "ATX headings", "Setext headings", "Indented code blocks", "Fenced code blocks", "HTML blocks", "Link reference definitions", "Paragraphs", "Blank lines", "Block quotes", "List items", "Lists", "Inlines", "Code spans", "Emphasis and strong emphasis", "Links", "Images", "Autolinks", "Raw HTML", "Hard line breaks", "Soft line breaks", "Textual content"};

INSTANTIATE_TEST_SUITE_P(Reference, CommonMarkSection, ::testing::ValuesIn(checked_sections),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param)
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
