// The field layer: descriptions, extensions, url, formulas.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/opam/fields.hpp"
#include "platform/opam/formula.hpp"
#include "tests/platform/opam/util.hpp"
#include "tests/support/param_names.hpp"

namespace {

using namespace opam;
using opam_test::must_parse;
using Text = std::optional<std::string>;

// Each case pairs a file text with the synopsis and description the readers must return;
// std::nullopt means the reader returns no value at all, which differs from an empty string.
struct DescriptionCase {
  const char* file;
  Text synopsis;
  Text body;
};

class Descriptions : public testing::TestWithParam<DescriptionCase> {};

// The file text is streamed after each check so that a failing case names its own input.
TEST_P(Descriptions, FollowOpamsRules) {
  File file = must_parse(GetParam().file);
  EXPECT_EQ(synopsis(file), GetParam().synopsis) << GetParam().file;
  EXPECT_EQ(description(file), GetParam().body) << GetParam().file;
}

// The cases fix opam's rules. Surrounding blanks, including an escaped line feed, are trimmed from
// the synopsis. A description with no synopsis gives an empty synopsis rather than none. A blank
// description counts as absent. A descr field overrides both fields: its first line is the
// synopsis and the rest is the body. A non-string synopsis yields nothing, and of two synopsis
// fields the first one is read.
INSTANTIATE_TEST_SUITE_P(
    Opam, Descriptions,
    testing::Values(
        DescriptionCase{"", std::nullopt, std::nullopt},
        DescriptionCase{"synopsis: \"  Base \\n\"", "Base", std::nullopt},
        DescriptionCase{"synopsis: \"\"\"Base\"\"\"", "Base", std::nullopt},
        DescriptionCase{"description: \" Body \"", "", "Body"},
        DescriptionCase{"description: \"   \"", "", std::nullopt},
        DescriptionCase{"synopsis: \"S\" description: \"\"\"\\\nA first paragraph, with a \"quoted\" "
                        "word.\n\nA second paragraph.\"\"\"",
                        "S", "A first paragraph, with a \"quoted\" word.\n\nA second paragraph."},
        DescriptionCase{"synopsis: \"Overridden by descr\"\ndescr: \"  Unikernel example  \nFirst body "
                        "line.\nSecond body line.\n\"",
                        "Unikernel example", "First body line.\nSecond body line."},
        DescriptionCase{"descr: \"Only a header\" description: \"ignored\"", "Only a header", std::nullopt},
        DescriptionCase{"synopsis: 42", std::nullopt, std::nullopt},
        DescriptionCase{"synopsis: 42 description: \"B\"", "", "B"},
        DescriptionCase{"synopsis: \"first\" synopsis: \"second\"", "first", std::nullopt}),
    test_support::indexed_param_names([](const DescriptionCase& c) { return c.file; }));

// Both readers trim blanks, tabs included, from each end. A version with an inner space, a name
// containing a dot, or a non-string version yields std::nullopt.
TEST(OpamFields, NameAndVersionAreTrimmedAndChecked) {
  File file = must_parse("name: \" app \" version: \" 1.0~rc1\t\"");
  EXPECT_EQ(name(file), "app");
  EXPECT_EQ(version(file), "1.0~rc1");
  EXPECT_EQ(version(must_parse("version: \"1 0\"")), std::nullopt);
  EXPECT_EQ(name(must_parse("name: \"base.x\"")), std::nullopt);
  EXPECT_EQ(version(must_parse("version: 1")), std::nullopt);
}

// The same x- field is given twice and the later value "b" is returned. "X-not" is excluded
// because the prefix must be lowercase. "x-inner" sits inside a url section, and only top-level
// fields count, so extensions() holds exactly two entries.
TEST(OpamFields, ExtensionsLaterOneWins) {
  File file = must_parse(
      "x-mirage-opam-lock-location: \"a\"\nX-not: 1\nx-mirage-opam-lock-location: \"b\"\n"
      "url { x-inner: 1 }\nx-mkernel-pre-build: [[\"echo\" \"hi\"]]\n");
  const Value* lock = extension(file, "x-mirage-opam-lock-location");
  ASSERT_TRUE(lock);
  EXPECT_EQ(print_value(*lock), "\"b\"");
  EXPECT_TRUE(extension(file, "x-mkernel-pre-build"));
  EXPECT_FALSE(extension(file, "X-not"));
  EXPECT_FALSE(extension(file, "x-inner"));
  auto all = extensions(file);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(print_value(all.at("x-mirage-opam-lock-location")), "\"b\"");
  EXPECT_TRUE(is_extension("x-"));
  EXPECT_FALSE(is_extension("X-a"));
}

// Only the first url section is read, so "second" never shows up as src. Checksum kinds and hex
// digits are lowercased when printed, and a lone string is accepted as a one-element list. One
// invalid entry empties the whole checksum list instead of dropping only that entry. A section
// without src, and a src field outside any section, both give no url.
TEST(OpamFields, Url) {
  File file = must_parse(
      "url {\n  src: \"https://example.org/app-1.0.tar.gz\"\n  checksum: [\n"
      "    \"SHA256=D6E9ED85D29171A093114666A86D1FDB448DA8843748D45CF33C4666EE691EFA\"\n"
      "    \"md5=611c627bf8f8ff3f850dafc0be697023\"\n  ]\n  mirrors: \"https://m.example.org/a.tgz\"\n"
      "  subpath: \"sub\"\n}\nurl { src: \"second\" }\n");
  auto u = url(file);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->src, "https://example.org/app-1.0.tar.gz");
  ASSERT_EQ(u->checksums.size(), 2u);
  EXPECT_EQ(to_string(u->checksums[0]),
            "sha256=d6e9ed85d29171a093114666a86d1fdb448da8843748d45cf33c4666ee691efa");
  EXPECT_EQ(to_string(u->checksums[1]), "md5=611c627bf8f8ff3f850dafc0be697023");
  EXPECT_EQ(u->mirrors, std::vector<std::string>{"https://m.example.org/a.tgz"});
  EXPECT_EQ(u->subpath, "sub");

  auto bare = url(must_parse("url { src: \"s\" checksum: \"md5=611c627bf8f8ff3f850dafc0be697023\" }"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->checksums.size(), 1u);

  auto one_bad = url(must_parse(
      "url { src: \"s\" checksum: [\"md5=611c627bf8f8ff3f850dafc0be697023\" \"sha1=00\"] }"));
  ASSERT_TRUE(one_bad);
  EXPECT_TRUE(one_bad->checksums.empty());

  EXPECT_FALSE(url(must_parse("url { checksum: \"md5=611c627bf8f8ff3f850dafc0be697023\" }")));
  EXPECT_FALSE(url(must_parse("src: \"not in a section\"")));
}

// The formula mixes plain names, version constraints, filtered alternatives in a group, and an
// alternative whose filter compares a variable with a string.
const char* const kAppDepends =
    "depends: [\n"
    "  \"base-x\"\n"
    "  \"metrics-influx\" {>= \"0.3.0\" & < \"0.4\"}\n"
    "  (\"Lib_B\" {with-test} | \"base-x\" {build})\n"
    "  \"mirage-monitoring\" {= \"0.1\" & os = \"nonexistent\"} | \"base-x\"\n"
    "]\n";

// package_names returns every package atom in written order and keeps duplicates, so "base-x"
// appears three times. Strings inside filters, such as "nonexistent" and "0.1", are operands, not
// names.
TEST(OpamFields, PackageNamesOfADependsFormula) {
  auto f = depends(must_parse(kAppDepends));
  ASSERT_TRUE(f);
  EXPECT_EQ(package_names(*f), (std::vector<std::string>{"base-x", "metrics-influx", "Lib_B", "base-x",
                                                         "mirage-monitoring", "base-x"}));
  EXPECT_TRUE(depends_on(must_parse(kAppDepends), "mirage-monitoring"));
  EXPECT_TRUE(depends_on(must_parse(kAppDepends), "Lib_B"));
  EXPECT_FALSE(depends_on(must_parse(kAppDepends), "lib_b"));  // names are the same only byte for byte
  EXPECT_FALSE(depends_on(must_parse(kAppDepends), "nonexistent"));  // a filter operand, not a name
  EXPECT_FALSE(depends_on(must_parse(kAppDepends), "0.1"));
}

// A DependsCase pairs a file text with whether "wanted" is expected to occur in its depends field.
struct DependsCase {
  const char* file;
  bool mentions;  // whether "wanted" occurs in depends
};

class DependsOn : public testing::TestWithParam<DependsCase> {};

// Each case checks one input, so a formula that is not well formed must report false even when
// "wanted" is written in it.
TEST_P(DependsOn, ReadsOnlyWellFormedFormulas) {
  EXPECT_EQ(depends_on(must_parse(GetParam().file), "wanted"), GetParam().mentions) << GetParam().file;
}

// Only the first depends field is read, and depopts and conflicts are never consulted. A single
// bad element rejects the whole formula. Bad elements include a stray identifier, an integer, a
// bare relation, a dotted name, a version with a space or a non-string version, and a nested list.
// Filters that mix flags, constraints, negation and variables are accepted.
INSTANTIATE_TEST_SUITE_P(
    Opam, DependsOn,
    testing::Values(DependsCase{"depends: \"wanted\"", true},
                    DependsCase{"depends: \"wanted\" {}", true},
                    DependsCase{"depends: [\"a\" & (\"b\" | (\"wanted\" {>= \"1\"}))]", true},
                    DependsCase{"depends: [] depends: [\"wanted\"]", false},  // the first counts
                    DependsCase{"depopts: [\"wanted\"] conflicts: [\"wanted\"]", false},
                    DependsCase{"depends: [\"wanted\" foo]", false},
                    DependsCase{"depends: [\"wanted\" 42]", false},
                    DependsCase{"depends: [\"wanted\" \"a\" = \"b\"]", false},
                    DependsCase{"depends: [\"wanted\" \"base.x\"]", false},
                    DependsCase{"depends: [\"wanted\" {>= \"1 0\"}]", false},
                    DependsCase{"depends: [\"wanted\" {>= 1}]", false},
                    DependsCase{"depends: [\"wanted\" [\"nested\"]]", false},
                    DependsCase{"depends: [\"wanted\" {build & >= \"1\" | with-test}]", true},
                    DependsCase{"depends: [\"wanted\" {!(os = \"linux\") & >= version}]", true}),
    test_support::indexed_param_names([](const DependsCase& c) { return c.file; }));

// A FormulaCase holds two value texts and whether their formula_text strings are expected to be
// equal.
struct FormulaCase {
  const char* a;
  const char* b;
  bool same;
};

// The cases show that list elements are joined with And and that an explicit & joins the same way.
// ["a" & "b" "c"] prints like a three-way list, while ["a" "b" & "c"] does not. A parenthesised
// list, a reordered list, or "2" against "2.0" each gives different text. Juxtaposed constraints
// equal &, an integer filter operand equals its string, and an empty filter or an empty group
// disappears.
TEST(OpamFormula, WrittenAndJoinedShapes) {
  const FormulaCase cases[] = {
      {"[\"a\" \"b\" \"c\"]", "\"a\" & \"b\" & \"c\"", true},
      {"[\"a\" \"b\" \"c\"]", "[\"a\" & \"b\" \"c\"]", true},
      {"[\"a\" \"b\" \"c\"]", "[\"a\" \"b\" & \"c\"]", false},
      {"[\"a\" \"b\"]", "[(\"a\" \"b\")]", false},
      {"[\"a\" \"b\"]", "[\"b\" \"a\"]", false},
      {"[\"a\" {>= \"1\" & < \"2\"}]", "[\"a\" {>= \"1\" < \"2\"}]", true},
      {"[\"a\" {< \"2\"}]", "[\"a\" {< \"2.0\"}]", false},
      {"[\"a\" {os = 1}]", "[\"a\" {os = \"1\"}]", true},
      {"[\"a\" {}]", "[\"a\"]", true},
      {"[\"a\" () \"b\"]", "[\"a\" \"b\"]", true},
  };
  // Logop::And is passed as the joiner for bare list elements; both sides must form formulas
  // before their texts are compared.
  for (const auto& c : cases) {
    auto a = parse_formula(*parse_value(c.a), Logop::And);
    auto b = parse_formula(*parse_value(c.b), Logop::And);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(formula_text(*a) == formula_text(*b), c.same) << formula_text(*a) << " / " << formula_text(*b);
  }
}

// A parenthesised group with a single operand prints as its content, but regrouping a chain
// changes the text. An integer operand prints like the matching string, whereas an identifier does
// not. A space-separated group or a list is not a filter, so filter_text yields std::nullopt.
TEST(OpamFormula, FiltersTreatSingleGroupsAsTransparent) {
  auto text = [](const char* v) { return filter_text(*parse_value(v)); };
  EXPECT_EQ(text("(a & b)"), text("a & b"));
  EXPECT_NE(text("(a & b) & c"), text("a & (b & c)"));
  EXPECT_EQ(text("os = 1"), text("os = \"1\""));
  EXPECT_NE(text("os = linux"), text("os = \"linux\""));
  EXPECT_EQ(text("(a b)"), std::nullopt);
  EXPECT_EQ(text("[a]"), std::nullopt);
}

// list_depth counts nested list brackets: a string is 0, and [] is 1 even when empty. A list
// wrapped in an option keeps its list's depth, and [[]] is 2.
TEST(OpamFields, ListDepth) {
  struct Case {
    const char* value;
    int depth;
  };
  const Case cases[] = {{"\"true\"", 0}, {"[]", 1}, {"[\"true\"]", 1}, {"[[\"true\"]]", 2},
                        {"[make \"install\"] {os = \"linux\"}", 1}, {"[[]]", 2}};
  for (const auto& c : cases) {
    Value v = *parse_value(c.value);
    EXPECT_EQ(list_depth(v), c.depth) << c.value;
    // with_depth wraps a value in lists until it reaches the wanted depth and never removes
    // levels, hence the max: a depth-0 string gains two brackets, as the check below prints.
    EXPECT_EQ(list_depth(with_depth(v, 2)), std::max(c.depth, 2)) << c.value;
  }
  EXPECT_EQ(print_value(with_depth(*parse_value("\"true\""), 2)), "[[\"true\"]]");
}

}  // namespace
