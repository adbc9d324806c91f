// Real-world fixtures: print/parse round trips, and a bounded mutation run
// that feeds damaged variants of them through every reader and printer.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "platform/opam/equal.hpp"
#include "platform/opam/fields.hpp"
#include "platform/opam/parser.hpp"
#include "platform/opam/printer.hpp"
#include "platform/opam/switch.hpp"
#include "tests/platform/opam/util.hpp"

namespace {

using namespace opam;

// Printing a tree and reading it back gives the same tree, in file order
// and in canonical order; printing is stable.
void expect_round_trip(const File& file, const std::string& context) {
  std::string printed = print_file(file);
  auto back = parse(printed);
  ASSERT_TRUE(back) << context << ": " << to_string(back.error()) << "\n" << printed;
  EXPECT_EQ(*back, file) << context << "\n" << printed;
  EXPECT_EQ(print_file(*back), printed) << context;

  File canonical = canonical_order(file);
  auto canonical_back = parse(print_file(canonical));
  ASSERT_TRUE(canonical_back) << context << ": " << to_string(canonical_back.error());
  EXPECT_EQ(*canonical_back, canonical) << context;
}

TEST(OpamFixtures, AllParse) {
  for (const auto& name : opam_test::kFixtures) {
    std::string text = opam_test::fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    auto file = parse(text);
    EXPECT_TRUE(file) << name << ": " << to_string(file.error());
  }
}

TEST(OpamFixtures, RoundTrip) {
  for (const auto& name : opam_test::kFixtures) {
    expect_round_trip(opam_test::must_parse(opam_test::fixture(name)), name);
  }
}

TEST(OpamFixtures, ReadAsOpamReadsThem) {
  File legacy = opam_test::must_parse(opam_test::fixture("legacy.opam"));
  EXPECT_EQ(synopsis(legacy), "Legacy library with a long history");
  EXPECT_EQ(description(legacy), "This description comes from the descr field.\nIt has two lines of body.");
  EXPECT_TRUE(depends_on(legacy, "async"));

  File uni = opam_test::must_parse(opam_test::fixture("unikernel.opam"));
  EXPECT_EQ(synopsis(uni), "Unikernel example");
  EXPECT_EQ(description(uni), "First body line.\nSecond body line.");
  EXPECT_TRUE(depends_on(uni, "mirage-monitoring"));
  EXPECT_TRUE(extension(uni, "x-mkernel-pre-build"));
  EXPECT_EQ(string_field(uni.items, "license"), "ISC");

  File crlf = opam_test::must_parse(opam_test::fixture("crlf.opam"));
  EXPECT_EQ(description(crlf), "Indented first line.\nSecond line.");

  File compiler = opam_test::must_parse(opam_test::fixture("compiler.opam"));
  auto u = url(compiler);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->mirrors.size(), 2u);
  EXPECT_TRUE(depends_on(compiler, "host-system-other"));

  auto sw = parse_switch_export(opam_test::fixture("switch-export"));
  ASSERT_TRUE(sw) << sw.error();
  ASSERT_EQ(sw->roots.size(), 1u);
  const File* root = definition(*sw, sw->roots.begin()->name);
  ASSERT_TRUE(root);
  EXPECT_EQ(synopsis(*root), "This is a dummy package");
  EXPECT_TRUE(extension(*root, "x-mirage-opam-lock-location"));
  EXPECT_TRUE(contains_name(sw->installed, "metrics-influx"));
  EXPECT_FALSE(depends_on(*root, "mirage-monitoring"));
  EXPECT_EQ(sw->compiler.begin()->version, "4.14.1");
}

TEST(OpamFixtures, NestingUpToTheLimitIsHandledThroughout) {
  constexpr int kLevels = opam::kMaxDepth - 4;
  std::string lists = "a: " + std::string(kLevels, '[') + "1" + std::string(kLevels, ']') + "\n";
  std::string groups = "depends: " + std::string(kLevels, '(') + "\"p\"" + std::string(kLevels, ')') + "\n";
  std::string chain = "available: a";
  for (int i = 0; i < kLevels; ++i) chain += " & a";
  std::string negations = "conflicts: " + std::string(kLevels, '!') + "x\n";
  for (const auto& text : {lists, groups, chain + "\n", negations}) {
    File file = opam_test::must_parse(text);
    expect_round_trip(file, text.substr(0, 20));
    EXPECT_FALSE(effective_part(file).empty());
  }
  EXPECT_TRUE(depends_on(opam_test::must_parse(groups), "p"));
}

// Damages a text with a few random edits biased towards the format's
// delimiters, so that many variants still parse and the rest fail in many ways.
std::string mutate(std::string text, std::mt19937& rng) {
  static const std::array<std::string, 24> kPieces = {
      "\"",  "\"\"\"", "{",  "}",    "[",   "]",    "(",  ")",     "(*", "*)",  "#", "\\",
      "\n",  "\r\n",   "&",  "|",    "!",   ":",    "=+=", " += ", "~",  "-1", "x-a:b",
      "opam-version: \"2.1\"\n"};
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits; ++e) {
    std::size_t at = pick(text.size() + 1);
    switch (pick(5)) {
      case 0:  // one byte replaced, by any value
        if (at < text.size()) text[at] = static_cast<char>(pick(256));
        break;
      case 1:  // a short range removed
        text.erase(std::min(at, text.size()), 1 + pick(12));
        break;
      case 2:  // a delimiter inserted
        text.insert(at, kPieces[pick(kPieces.size())]);
        break;
      case 3: {  // a slice copied elsewhere
        std::size_t from = pick(text.size() + 1);
        text.insert(at, text.substr(from, 1 + pick(40)));
        break;
      }
      default:  // a byte swapped with its neighbour
        if (at + 1 < text.size()) std::swap(text[at], text[at + 1]);
    }
  }
  return text;
}

// Runs a damaged text through every reader; anything parsed must round-trip.
void exercise(const std::string& text, const std::string& context, int& parsed) {
  auto file = parse(text);
  if (file) {
    ++parsed;
    expect_round_trip(*file, context);
    (void)synopsis(*file);
    (void)description(*file);
    (void)extensions(*file);
    (void)url(*file);
    (void)depends_on(*file, "mirage-monitoring");
    EXPECT_TRUE(effectively_equal(*file, canonical_order(*file))) << context;
  }
  auto sw = parse_switch_export(text);
  if (sw) {
    SwitchExport expected = *sw;
    expected.warnings.clear();
    auto back = parse_switch_export(print_switch_export(*sw));
    ASSERT_TRUE(back) << context << ": " << back.error();
    back->warnings.clear();
    EXPECT_EQ(*back, expected) << context;
    for (const auto& [name, definition] : sw->packages) (void)effective_part(definition);
  }
}

TEST(OpamFixtures, MutationRunNeverCrashes) {
  constexpr int kPerFixture = 400;
  std::mt19937 rng(20240611);  // fixed: every run sees the same variants
  for (const auto& name : opam_test::kFixtures) {
    std::string original = opam_test::fixture(name);
    int parsed = 0;
    for (int i = 0; i < kPerFixture; ++i) {
      std::string variant = mutate(original, rng);
      exercise(variant, name + " variant " + std::to_string(i), parsed);
      if (testing::Test::HasFatalFailure()) return;
    }
    // The run is meaningful only if many variants get past the parser.
    EXPECT_GT(parsed, kPerFixture / 10) << name;
  }
}

}  // namespace
