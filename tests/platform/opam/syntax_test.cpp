// Lexer and parser: tokens, strings, grouping, errors, format-version rules.
#include <gtest/gtest.h>

#include <string>

#include "platform/opam/parser.hpp"
#include "tests/platform/opam/util.hpp"
#include "tests/support/param_names.hpp"

namespace {

using opam_test::sexp;

// A parsed-value case: the source text and the sexp rendering expected from it, or the "error:
// ..." text when parsing should fail.
struct ValueCase {
  const char* input;
  const char* tree;
};

// Folds success and failure into one string so that a single EXPECT_EQ covers both. A failure
// renders as "error: " plus to_string of the error, which starts with "line L, column C: ".
std::string parsed(const char* input) {
  auto v = opam::parse_value(input);
  return v ? sexp(*v) : "error: " + opam::to_string(v.error());
}

// Single tokens and small lists. Atoms print back through print_value, so "1_000" and "007" show
// their normalised integers, while "123abc" and "-a" come back unchanged.
class Tokens : public testing::TestWithParam<ValueCase> {};

TEST_P(Tokens, ParseToTheExpectedTree) { EXPECT_EQ(parsed(GetParam().input), GetParam().tree); }

// The integer cases pin the accepted range from -4611686018427387904 to 4611686018427387903, and
// the Errors cases reject one past either end. '~' between two values is read as a relation and
// printed as >=. A '+' standing alone is a lexing error at its own column, 3 in "[a+ b]".
// "true-ish" stays an identifier rather than the boolean.
INSTANTIATE_TEST_SUITE_P(
    Opam, Tokens,
    testing::Values(
        ValueCase{"true", "true"}, ValueCase{"false", "false"},
        ValueCase{"true-ish", "true-ish"},  // an identifier
        ValueCase{"1_000", "1000"}, ValueCase{"007", "7"}, ValueCase{"-42", "-42"},
        ValueCase{"123abc", "123abc"}, ValueCase{"-a", "-a"},
        ValueCase{"foo:installed", "foo:installed"}, ValueCase{"pkg+other:var", "pkg+other:var"},
        ValueCase{"_:doc", "_:doc"}, ValueCase{"with-test", "with-test"},
        ValueCase{"[a+ b]", "error: line 1, column 3: '+' is not a valid token"},
        ValueCase{"4611686018427387903", "4611686018427387903"},
        ValueCase{"-4611686018427387904", "-4611686018427387904"},
        ValueCase{"[a ~ \"1\"]", "[rel(a >= \"1\")]"},
        ValueCase{"[a != b c < d e <= f g > h]", "[rel(a != b) rel(c < d) rel(e <= f) rel(g > h)]"},
        ValueCase{"[A += \"x\" B =+ \"y\" C =+= \"z\" D := \"u\" E =: \"v\"]",
                  "[env(A += \"x\") env(B =+ \"y\") env(C =+= \"z\") env(D := \"u\") env(E =: \"v\")]"},
        ValueCase{"[?a !b]", "[def(a) not(b)]"}, ValueCase{"[]", "[]"}, ValueCase{"()", "grp()"},
        ValueCase{"\"a\" {}", "opt(\"a\"; )"}),
    test_support::indexed_param_names([](const ValueCase& c) { return c.input; }));

// As these cases trace it, '|' binds loosest, then '&', then prefix '!', then a trailing {...}
// option block, then relations and env bindings. So "!a = b" negates the whole relation and "a = b
// {c}" puts the option on the relation, not on b. '&', '|' and repeated option blocks all group to
// the left. A leading comparison such as >= "1.0" becomes its own pre operand.
class Grouping : public testing::TestWithParam<ValueCase> {};

TEST_P(Grouping, FollowsTheBindingStrengths) { EXPECT_EQ(parsed(GetParam().input), GetParam().tree); }

INSTANTIATE_TEST_SUITE_P(
    Opam, Grouping,
    testing::Values(
        ValueCase{"a = b & c", "and(rel(a = b), c)"},
        ValueCase{"\"a\" & \"b\" {build}", "and(\"a\", opt(\"b\"; build))"},
        ValueCase{"!\"c\" {x}", "not(opt(\"c\"; x))"},
        ValueCase{"a {b} {c}", "opt(opt(a; b); c)"},
        ValueCase{"a | b & c | d", "or(or(a, and(b, c)), d)"},
        ValueCase{"a & b & c", "and(and(a, b), c)"},
        ValueCase{"!a & b", "and(not(a), b)"},
        ValueCase{"!a = b", "not(rel(a = b))"},
        ValueCase{"a = b {c}", "opt(rel(a = b); c)"},
        ValueCase{"A += \"x\" {c}", "opt(env(A += \"x\"); c)"},
        ValueCase{"A += \"x\" & b", "and(env(A += \"x\"), b)"},
        ValueCase{">= \"1.0\" & < \"2\"", "and(pre(>= \"1.0\"), pre(< \"2\"))"},
        ValueCase{"\"dune\" {build & >= \"3.0\"} & \"lwt\"",
                  "and(opt(\"dune\"; and(build, pre(>= \"3.0\"))), \"lwt\")"},
        ValueCase{"(a | b) & c", "and(grp(or(a, b)), c)"},
        ValueCase{"[a b {c d} (e f)]", "[a opt(b; c d) grp(e f)]"},
        ValueCase{"!?a", "not(def(a))"}),
    test_support::indexed_param_names([](const ValueCase& c) { return c.input; }));

// source is the raw token text, quotes included; value holds the unescaped bytes expected.
struct StringCase {
  const char* source;  // the text of one string token
  std::string value;
};

class Strings : public testing::TestWithParam<StringCase> {};

// The second ASSERT stops the test before the null result of as<String> is dereferenced when the
// token is not a string.
TEST_P(Strings, Unescape) {
  auto v = opam::parse_value(GetParam().source);
  ASSERT_TRUE(v) << opam::to_string(v.error());
  ASSERT_TRUE(opam::as<opam::String>(*v));
  EXPECT_EQ(opam::as<opam::String>(*v)->value, GetParam().value);
}

// Decimal escapes take three digits (\065 gives 'A', \255 the byte 0xff) and hex escapes take two.
// A backslash before a newline drops the newline and the indentation after it, and a raw CRLF
// inside a string becomes a lone LF. Triple-quoted strings may hold bare quotes. '#' and '(*'
// inside quotes start no comment. Raw control bytes and UTF-8 pass through untouched.
INSTANTIATE_TEST_SUITE_P(
    Opam, Strings,
    testing::Values(
        StringCase{R"("plain")", "plain"}, StringCase{R"("")", ""},
        StringCase{R"("a\\b\"c\'d")", "a\\b\"c'd"},
        StringCase{R"("\n\r\t\b\ x")", "\n\r\t\b x"},
        StringCase{R"("\065\x42\x6a")", "ABj"}, StringCase{R"("\255")", "\xff"},
        StringCase{"\"one\ntwo\"", "one\ntwo"}, StringCase{"\"one\r\ntwo\"", "one\ntwo"},
        StringCase{"\"cut \\\n    here\"", "cut here"}, StringCase{"\"cut \\\r\n\there\"", "cut here"},
        StringCase{R"("""a "quoted" "" word""")", "a \"quoted\" \"\" word"},
        StringCase{"\"\"\"\"\"\"", ""}, StringCase{R"("""\"\"\"""")", "\"\"\""},
        StringCase{"\"# not (* a comment\"", "# not (* a comment"},
        StringCase{"\"tab\tand\x01raw\"", "tab\tand\x01raw"},
        StringCase{"\"caf\xc3\xa9\"", "caf\xc3\xa9"}),
    test_support::indexed_param_names([](const StringCase& c) { return c.source; }));

// line and column are 1-based, and message is the error text without its position prefix.
struct ErrorCase {
  const char* input;
  int line;
  int column;
  const char* message;
};

class Errors : public testing::TestWithParam<ErrorCase> {};

// Uses opam::parse on a whole file rather than parse_value, so each input is written as field:
// value items.
TEST_P(Errors, GiveLineAndColumn) {
  auto file = opam::parse(GetParam().input);
  ASSERT_FALSE(file) << GetParam().input;
  EXPECT_EQ(file.error().position.line, GetParam().line);
  EXPECT_EQ(file.error().position.column, GetParam().column);
  EXPECT_EQ(file.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Opam, Errors,
    testing::Values(
        ErrorCase{"installed: [\"base-x.1\" @]", 1, 24, "'@' is not a valid token"},
        ErrorCase{"a: 1\nb: [x ;]", 2, 7, "';' is not a valid token"},
        ErrorCase{"a: - 1", 1, 4, "'-' is not a valid token"},
        ErrorCase{"a: _", 1, 4, "'_' is not a valid integer"},
        ErrorCase{"a: -_", 1, 4, "'-_' is not a valid integer"},
        ErrorCase{"a: 4611686018427387904", 1, 4, "integer 4611686018427387904 is out of range"},
        ErrorCase{"a: -4611686018427387905", 1, 4, "integer -4611686018427387905 is out of range"},
        ErrorCase{"a: \"abc", 1, 4, "unterminated string"},
        ErrorCase{"a: \"\"\"abc\"\"", 1, 4, "unterminated string"},
        ErrorCase{"a: \"x\\q\"", 1, 6, "illegal escape sequence \"\\\\q\""},
        ErrorCase{"a: \"\\256\"", 1, 5, "illegal escape sequence \"\\\\256\""},
        ErrorCase{"a: \"\\xg0\"", 1, 5, "illegal escape sequence \"\\\\xg0\""},
        ErrorCase{"a: 1 (* open (* nested *)\n", 1, 6, "unterminated comment"},
        ErrorCase{"a: 1\rb: 2", 1, 5, "carriage return not followed by a line feed"},
        ErrorCase{"a: \x01", 1, 4, "'\\001' is not a valid token"},
        ErrorCase{"a: b = c = d", 1, 10, "unexpected '=', expected a field or section name"},
        ErrorCase{"a: (b) = c", 1, 8, "unexpected '=', expected a field or section name"},
        ErrorCase{"depends: \"a\" \"b\"", 1, 14, "unexpected string \"b\", expected a field or section name"},
        ErrorCase{"x-a:b", 1, 6, "unexpected end of input, expected ':' or '{'"},
        ErrorCase{"a: [b", 1, 6, "unexpected end of input, expected a value or ']'"},
        ErrorCase{"a: [b}", 1, 6, "unexpected '}', expected a value or ']'"},
        ErrorCase{"a:", 1, 3, "unexpected end of input, expected a value"},
        ErrorCase{"url \"x\" src: 1", 1, 9, "unexpected 'src', expected '{'"},
        ErrorCase{"url {\n  src: \"x\"\n", 3, 1, "unexpected end of input, expected a field or section name"},
        ErrorCase{"a: b &", 1, 7, "unexpected end of input, expected a string, identifier, boolean or integer"},
        ErrorCase{"\"a\": 1", 1, 1, "unexpected string \"a\", expected a field or section name"}),
    test_support::indexed_param_names([](const ErrorCase& c) { return c.input; }));

// Both comment styles vanish, nested (* *) included, and leave four items: opam-version, the
// unlabelled url section, the extra-source section labelled "p.patch", and x-c, which parses even
// with no space after ':'.
TEST(OpamParse, ItemsSectionsAndComments) {
  auto file = opam_test::must_parse(
      "# comment\nopam-version: \"2.0\" (* a (* nested *) comment *)\n"
      "url { src: \"u\" }\nextra-source \"p.patch\" { src: \"v\" }\nx-c:[1 2]\n");
  ASSERT_EQ(file.items.size(), 4u);
  const auto* url = opam::as_section(file.items[1]);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->kind, "url");
  EXPECT_FALSE(url->label);
  ASSERT_EQ(url->items.size(), 1u);
  EXPECT_EQ(opam::as_variable(url->items[0])->name, "src");
  EXPECT_EQ(opam::as_section(file.items[2])->label, "p.patch");
  EXPECT_EQ(opam::as_variable(file.items[3])->name, "x-c");
  EXPECT_EQ(sexp(opam::as_variable(file.items[3])->value), "[1 2]");
}

// Whitespace and comments alone give an empty item list, not an error.
TEST(OpamParse, EmptyInputIsAnEmptyFile) {
  EXPECT_EQ(opam_test::must_parse("").items.size(), 0u);
  EXPECT_EQ(opam_test::must_parse("  # only a comment\n(* and another *)").items.size(), 0u);
}

struct VersionRuleCase {
  const char* input;
  // An empty error marks a case that must parse. Otherwise the text is the full to_string output,
  // position included.
  const char* error;  // empty when the file parses
};

class VersionRules : public testing::TestWithParam<VersionRuleCase> {};

TEST_P(VersionRules, ApplyToTopLevelOpamVersion) {
  auto file = opam::parse(GetParam().input);
  if (std::string(GetParam().error).empty()) {
    EXPECT_TRUE(file) << opam::to_string(file.error());
  } else {
    ASSERT_FALSE(file);
    EXPECT_EQ(opam::to_string(file.error()), GetParam().error);
  }
}

// The first-line rule and the no-repeat rule apply only when the format is 2.1 or later. A 2.0 or
// 2.0.9 opam-version may follow other items or repeat, while "2.1.0" counts as 2.1. Inside a
// section, opam-version is an ordinary field, and comments before the top-level one do not count
// as lines.
INSTANTIATE_TEST_SUITE_P(
    Opam, VersionRules,
    testing::Values(
        VersionRuleCase{"opam-version: \"2.1\"\nroots: []", ""},
        VersionRuleCase{"roots: []\nopam-version: \"2.0\"", ""},
        VersionRuleCase{"# c\nopam-version: \"2.1\"", ""},
        VersionRuleCase{"opam-version: \"2.0\"\nopam-version: \"2.0\"", ""},
        VersionRuleCase{"package \"a\" { x: 1 opam-version: \"2.1\" }", ""},
        VersionRuleCase{"roots: []\nopam-version: \"2.1\"",
                        "line 2, column 1: opam-version must be the first non-comment line"},
        VersionRuleCase{"roots: []\nopam-version: \"2.0.9\"", ""},
        VersionRuleCase{"roots: []\nopam-version: \"2.1.0\"",
                        "line 2, column 1: opam-version must be the first non-comment line"},
        VersionRuleCase{"opam-version: \"2.1\"\nopam-version: \"2.0\"",
                        "line 2, column 1: opam-version cannot be repeated"}),
    test_support::indexed_param_names([](const VersionRuleCase& c) { return c.input; }));

// When a file declares a format newer than 2.1 and fails to parse, the result is only its
// opam-version item rather than an error. Here "2.2" is followed by a line the lexer rejects.
TEST(OpamParse, FileFromANewerOpamKeepsOnlyItsVersion) {
  auto file = opam::parse("opam-version: \"2.2\"\nnew-syntax: @@@\n");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->items.size(), 1u);
  EXPECT_EQ(opam::as_variable(file->items[0])->name, "opam-version");
  // A newer version that parses keeps all of its items.
  EXPECT_EQ(opam_test::must_parse("opam-version: \"2.5\"\na: 1\n").items.size(), 2u);
  // A version of 2.1 is not newer, so its syntax errors stand.
  EXPECT_FALSE(opam::parse("opam-version: \"2.1\"\nnew-syntax: @@@\n"));
}

// Only the major and minor parts are kept. A missing minor is 0 and anything after the minor (a
// third part, ~rc) is dropped. An empty, non-numeric or negative major gives nullopt.
TEST(OpamParse, FormatVersion) {
  using V = std::optional<std::pair<int, int>>;
  EXPECT_EQ(opam::format_version("2.0"), V({2, 0}));
  EXPECT_EQ(opam::format_version("2.0.5"), V({2, 0}));
  EXPECT_EQ(opam::format_version("2.1~rc"), V({2, 1}));
  EXPECT_EQ(opam::format_version("2.10"), V({2, 10}));
  EXPECT_EQ(opam::format_version("2"), V({2, 0}));
  EXPECT_EQ(opam::format_version("two"), std::nullopt);
  EXPECT_EQ(opam::format_version(""), std::nullopt);
  EXPECT_EQ(opam::format_version("-1.0"), std::nullopt);
}

// kMaxDepth bounds list nesting, chains of '&' and nested sections alike, and kMaxDepth + 1 of any
// of them fails. The last case shows that 100 levels of brackets are within the limit.
TEST(OpamParse, RefusesNestingBeyondTheLimit) {
  std::string deep(opam::kMaxDepth + 1, '[');
  auto file = opam::parse("a: " + deep);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "values or sections are nested too deeply");

  std::string chain = "a: x";
  for (int i = 0; i < opam::kMaxDepth + 1; ++i) chain += " & x";
  ASSERT_FALSE(opam::parse(chain));

  std::string sections;
  for (int i = 0; i < opam::kMaxDepth + 1; ++i) sections += "s {";
  ASSERT_FALSE(opam::parse(sections));

  std::string ok = "a: " + std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(opam::parse(ok));
}

}  // namespace
