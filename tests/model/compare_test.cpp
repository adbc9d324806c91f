// Environment and system-package texts: parsing, differences, JSON.
#include "model/compare.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "tests/support/param_names.hpp"

namespace {

// Each text is parsed both as an environment and as a package list, with one expected map for
// each.
struct ParseCase {
  const char* name;
  std::string text;
  model::KeyValues env;
  model::KeyValues pkgs;
};
// gtest prints a case by its name instead of dumping its fields.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseLines : public testing::TestWithParam<ParseCase> {};

// Both parsers run on the same text and agree except where a key or value contains a dash.
TEST_P(ParseLines, EnvironmentAndPackages) {
  EXPECT_EQ(model::parse_env(GetParam().text), GetParam().env);
  EXPECT_EQ(model::parse_pkgs(GetParam().text), GetParam().pkgs);
}

// The cases show the rules: the first '=' splits a line and wins over any dash; without '=',
// packages split at the first '-' while the environment keeps the whole line as the key with an
// empty value. A trailing line feed, or empty text, yields the empty key, a later duplicate key
// overwrites an earlier one, and '\r' stays in the value.
INSTANTIATE_TEST_SUITE_P(
    All, ParseLines,
    testing::Values(
        ParseCase{"key and value", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}},
        ParseCase{"first equals sign splits", "K=a=b", {{"K", "a=b"}}, {{"K", "a=b"}}},
        ParseCase{"equals sign before dash", "a-b=c-d", {{"a-b", "c-d"}}, {{"a-b", "c-d"}}},
        ParseCase{"no separator", "X", {{"X", ""}}, {{"X", ""}}},
        ParseCase{"first dash splits packages", "py39-setuptools-63.1.0", {{"py39-setuptools-63.1.0", ""}},
                  {{"py39", "setuptools-63.1.0"}}},
        ParseCase{"package version", "libfoo-1.2", {{"libfoo-1.2", ""}}, {{"libfoo", "1.2"}}},
        ParseCase{"final line feed gives the empty key", "A=1\n", {{"", ""}, {"A", "1"}}, {{"", ""}, {"A", "1"}}},
        ParseCase{"empty text", "", {{"", ""}}, {{"", ""}}},
        ParseCase{"later line wins", "A=1\nA=2\nx-1\nx-2", {{"A", "2"}, {"x-1", ""}, {"x-2", ""}},
                  {{"A", "2"}, {"x", "2"}}},
        ParseCase{"carriage return is kept", "A=1\r\n", {{"", ""}, {"A", "1\r"}}, {{"", ""}, {"A", "1\r"}}}),
    test_support::param_names([](const ParseCase& c) { return c.name; }));

// In the expected diff, the first list holds keys only on the right, the second keys only on the
// left, and the third keys whose values differ (left value first).
struct DiffCase {
  const char* name;
  std::string left;
  std::string right;
  model::KeyValueDiff expected;
};
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class CompareEnv : public testing::TestWithParam<DiffCase> {};

// Every list ascends by key.
TEST_P(CompareEnv, ListsAscendByKey) {
  EXPECT_EQ(model::compare_env(GetParam().left, GetParam().right), GetParam().expected);
}

// Keys order as bytes, so "B" < "a" < "b". An empty right text still has the empty key, which is
// why {"",""} shows up as added in the byte-order case. "A=1\n" against "A=1" differs only by that
// empty key.
INSTANTIATE_TEST_SUITE_P(
    All, CompareEnv,
    testing::Values(
        DiffCase{"removed added changed", "A=1\nB=2", "B=3\nC=4", {{{"C", "4"}}, {{"A", "1"}}, {{"B", "2", "3"}}}},
        DiffCase{"empty line on both sides", "A=1\n\nB=2", "\nB=2\nA=1", {}},
        DiffCase{"empty line on one side", "A=1\n", "A=1", {{}, {{"", ""}}, {}}},
        DiffCase{"byte order of keys", "b=1\nB=1\na=1", "", {{{"", ""}}, {{"B", "1"}, {"a", "1"}, {"b", "1"}}, {}}},
        DiffCase{"values compare as bytes", "V=1.0\nW=x", "V=1.00\nW=x",
                 {{}, {}, {{"V", "1.0", "1.00"}}}}),
    test_support::param_names([](const DiffCase& c) { return c.name; }));

// Both texts split at the first dash: libfoo's version changes, libbaz is added and libbar is
// removed.
TEST(ComparePkgs, SplitsAtTheDash) {
  EXPECT_EQ(model::compare_pkgs("libfoo-1.2\nlibbar-2", "libfoo-1.3\nlibbaz-1"),
            (model::KeyValueDiff{{{"libbaz", "1"}}, {{"libbar", "2"}}, {{"libfoo", "1.2", "1.3"}}}));
}

}  // namespace
