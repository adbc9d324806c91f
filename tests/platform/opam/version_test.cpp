// Version order, name order, package strings and package sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/opam/version.hpp"
#include "tests/support/param_names.hpp"

namespace {

using namespace opam;

// expected is the sign of compare_versions(a, b): -1, 0 or 1.
struct VersionCase {
  const char* a;
  const char* b;
  int expected;
};

class VersionOrder : public testing::TestWithParam<VersionCase> {};

// Running both argument orders checks antisymmetry: swapping a and b must give exactly the negated
// result.
TEST_P(VersionOrder, ComparesBothWays) {
  const auto& c = GetParam();
  EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
}

// Digit runs compare by value, so leading zeros don't count ("0001.002" equals "1.2"), and a
// twenty-digit run still compares correctly. "" equals "0", and a trailing "-" or "-0" equals
// nothing at all. '~' sorts below the end of the string ("1.0~beta" < "1.0", "~" < ""), while
// letters sort above it ("1.0a" > "1.0"). The symbol cases give '-' < '.', '+' < '.', '+' < '_',
// '-' < '_' and '+' above letters, with uppercase before lowercase.
INSTANTIATE_TEST_SUITE_P(
    Opam, VersionOrder,
    testing::Values(
        VersionCase{"1.0", "1.00", 0}, VersionCase{"1", "01", 0}, VersionCase{"1.0", "1.0-0", 0},
        VersionCase{"1.0-", "1.0", 0}, VersionCase{"1.0", "1", 1}, VersionCase{"1.0", "1.0.0", -1},
        VersionCase{"1.0~beta", "1.0", -1}, VersionCase{"1.0~~", "1.0~", -1},
        VersionCase{"1.0.0~rc1", "1.0.0", -1}, VersionCase{"2.0~rc1", "2.0~beta2", 1},
        VersionCase{"1.0-1", "1.0", 1}, VersionCase{"1.0-rc1", "1.0", 1},
        VersionCase{"1.0-1", "1.0.1", -1}, VersionCase{"1.0-2", "1.0-10", -1},
        VersionCase{"1-2-3", "1-2-10", -1}, VersionCase{"1.2", "1.10", -1},
        VersionCase{"0.9", "0.10", -1}, VersionCase{"1.0a", "1.0", 1},
        VersionCase{"1.0a", "1.0.1", -1}, VersionCase{"1.0+fix", "1.0a", 1},
        VersionCase{"1.0+a", "1.0.a", -1}, VersionCase{"A", "a", -1}, VersionCase{"dev", "1.0", 1},
        VersionCase{"v1", "1", 1}, VersionCase{"1~", "1-", -1},
        // more corners: empty segments, zeros, long digit runs, the other symbols
        VersionCase{"1..0", "1.0", 1}, VersionCase{"1.0", "1.0.", -1}, VersionCase{"", "0", 0},
        VersionCase{"~", "", -1}, VersionCase{"0001.002", "1.2", 0},
        VersionCase{"1.99999999999999999999", "1.100000000000000000000", -1},
        VersionCase{"1_0", "1-0", 1}, VersionCase{"1+0", "1_0", -1}, VersionCase{"1.0~a", "1.0~b", -1},
        VersionCase{"base", "base", 0}, VersionCase{"1.0-a-b", "1.0-a", 1}),
    test_support::indexed_param_names([](const VersionCase& c) { return std::string(c.a) + " vs " + c.b; }));

// Each neighbouring pair must compare as -1, so the list fixes one chain through tildes, dashes,
// letters, '+', extra numeric parts and non-numeric versions.
TEST(OpamVersion, AscendingSetOrder) {
  const std::vector<std::string> ascending = {"0.9",      "1.0~~",   "1.0~beta", "1.0", "1.0-1",
                                              "1.0a",     "1.0+fix", "1.0.0~rc1", "1.0.1", "1.2",
                                              "1.10",     "dev",     "v1"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(compare_versions(ascending[i], ascending[i + 1]), -1) << ascending[i] << " < " << ascending[i + 1];
  }
}

// Every ordered pair is checked, each name against itself included, so the list must be strictly
// ascending. It is the order itself: names don't sort as plain bytes, since "abd" comes before
// "aZ", and "Foo" and "foo" are distinct.
TEST(OpamName, Order) {
  const std::vector<std::string> ascending = {"A_",  "ABC", "Abc", "Abd", "a+b", "a-b", "a0", "a_",
                                              "a_b", "ab",  "abc", "abd", "aZ",  "b",   "Zz", "zz"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_names(ascending[i], ascending[j]), expected) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_NE(compare_names("Foo", "foo"), 0);
}

struct PackageCase {
  const char* text;
  // A null name marks a text that parse_package must reject, and version is then unused.
  const char* name;  // nullptr: invalid
  const char* version;
};

class PackageStrings : public testing::TestWithParam<PackageCase> {};

// The split is at the first dot, so "foo.bar.1.0" has the version "bar.1.0". Printing a valid
// package must give the input back exactly.
TEST_P(PackageStrings, SplitAtTheFirstDot) {
  const auto& c = GetParam();
  auto p = parse_package(c.text);
  if (!c.name) {
    EXPECT_FALSE(p) << c.text;
    return;
  }
  ASSERT_TRUE(p) << c.text;
  EXPECT_EQ(p->name, c.name);
  EXPECT_EQ(p->version, c.version);
  EXPECT_EQ(to_string(*p), c.text);
}

// Rejected cases: no dot, an empty name or version, a name with no letter, and a space, ':', '/'
// or newline anywhere in the text.
INSTANTIATE_TEST_SUITE_P(
    Opam, PackageStrings,
    testing::Values(PackageCase{"foo.bar.1.0", "foo", "bar.1.0"},
                    PackageCase{"f_o+o-2.v1~rc+x_y", "f_o+o-2", "v1~rc+x_y"},
                    PackageCase{"base-x.1", "base-x", "1"}, PackageCase{"foo", nullptr, nullptr},
                    PackageCase{"foo.", nullptr, nullptr}, PackageCase{".1", nullptr, nullptr},
                    PackageCase{"123.1", nullptr, nullptr}, PackageCase{"foo.1 .0", nullptr, nullptr},
                    PackageCase{"foo.1:0", nullptr, nullptr}, PackageCase{"foo.1/0", nullptr, nullptr},
                    PackageCase{"foo.1\n", nullptr, nullptr}, PackageCase{" foo.1", nullptr, nullptr},
                    PackageCase{"", nullptr, nullptr}),
    test_support::indexed_param_names([](const PackageCase& c) { return c.text; }));

// '.' is never valid in a name, so the first dot can only be the end of the name. Versions take
// '~', '+', '_' and '-', but not spaces or '='.
TEST(OpamPackage, NamesAndVersionsValidity) {
  EXPECT_TRUE(is_valid_name("a"));
  EXPECT_TRUE(is_valid_name("Lib_B"));
  EXPECT_FALSE(is_valid_name(""));
  EXPECT_FALSE(is_valid_name("12-3"));
  EXPECT_FALSE(is_valid_name("base.x"));
  EXPECT_TRUE(is_valid_version("1.0~rc+x_y-2"));
  EXPECT_FALSE(is_valid_version(""));
  EXPECT_FALSE(is_valid_version("1 0"));
  EXPECT_FALSE(is_valid_version("1=0"));
}

// Sets order by compare_names, then by compare_versions, so "B.1" sits before "b.1", "a.10" after
// "a.2", and "a.1.0~rc1" before "a.1.0". contains_name matches the name's case exactly.
TEST(OpamPackage, SetsOrderByNameThenVersionAndMergeEqualVersions) {
  PackageSet set;
  for (const char* text : {"b.1", "a.2", "a.10", "B.1", "a.02", "a.1.0~rc1", "a.1.0"}) {
    set.insert(*parse_package(text));
  }
  std::vector<std::string> order;
  for (const auto& p : set) order.push_back(to_string(p));
  // a.02 equals a.2 in the version order, so the first one inserted stays.
  EXPECT_EQ(order, (std::vector<std::string>{"a.1.0~rc1", "a.1.0", "a.2", "a.10", "B.1", "b.1"}));
  EXPECT_TRUE(contains_name(set, "a"));
  EXPECT_TRUE(contains_name(set, "B"));
  EXPECT_FALSE(contains_name(set, "A"));
  EXPECT_FALSE(contains_name(set, "c"));
}

// "~1" sorts before the empty version, so a search that starts at the name with an empty version
// would land after it; contains_name must still find it.
TEST(OpamPackage, ContainsNameFindsVersionsBeforeTheEmptyOne) {
  PackageSet set{Package{"pre", "~1"}};
  EXPECT_TRUE(contains_name(set, "pre"));
}

}  // namespace
