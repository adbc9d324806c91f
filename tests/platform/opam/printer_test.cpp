// Printer: atoms, grouping of hand-built trees, layout, canonical order.
#include <gtest/gtest.h>

#include <string>

#include "platform/opam/parser.hpp"
#include "platform/opam/printer.hpp"
#include "tests/platform/opam/util.hpp"
#include "tests/support/param_names.hpp"

namespace {

using namespace opam;

// text is the raw string value and printed is the exact source form that print_string must produce
// for it.
struct StringCase {
  std::string text;
  std::string printed;
};

class PrintString : public testing::TestWithParam<StringCase> {};

// Besides the exact text, each printed form must read back as a String holding the original bytes.
TEST_P(PrintString, QuotesAndReadsBack) {
  std::string printed = print_string(GetParam().text);
  EXPECT_EQ(printed, GetParam().printed);
  auto back = parse_value(printed);
  ASSERT_TRUE(back) << to_string(back.error());
  ASSERT_TRUE(as<String>(*back));
  EXPECT_EQ(as<String>(*back)->value, GetParam().text);
}

// Short strings use plain quotes. Quotes and backslashes are escaped, and carriage returns become
// \r, while tabs and UTF-8 bytes stay raw. Text containing a line feed uses triple quotes opened
// by backslash-newline, unless the text itself begins with a line feed. A leading space or tab
// after that opening is escaped so it is not dropped. Quotes are escaped wherever they would
// otherwise close the string.
INSTANTIATE_TEST_SUITE_P(
    Opam, PrintString,
    testing::Values(
        StringCase{"plain", "\"plain\""}, StringCase{"", "\"\""},
        StringCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
        StringCase{"tab\traw caf\xc3\xa9", "\"tab\traw caf\xc3\xa9\""},
        StringCase{"cr\r", "\"cr\\r\""},
        StringCase{"one\ntwo", "\"\"\"\\\none\ntwo\"\"\""},
        StringCase{"has \"\"\" x\n", "\"\"\"\\\nhas \\\"\"\" x\n\"\"\""},
        StringCase{"ends in\n\"", "\"\"\"\\\nends in\n\\\"\"\"\""},
        StringCase{"two\n\"\"", "\"\"\"\\\ntwo\n\"\\\"\"\"\""},
        StringCase{"\nstarts with a line feed", "\"\"\"\nstarts with a line feed\"\"\""},
        StringCase{"  indented\nnext", "\"\"\"\\\n\\  indented\nnext\"\"\""},
        StringCase{"\ttabbed\nnext", "\"\"\"\\\n\\ttabbed\nnext\"\"\""},
        StringCase{"crlf\r\ninside", "\"\"\"\\\ncrlf\\r\ninside\"\"\""},
        StringCase{"back\\\nslash", "\"\"\"\\\nback\\\\\nslash\"\"\""},
        StringCase{"four \"\"\"\"\n", "\"\"\"\\\nfour \\\"\\\"\"\"\n\"\"\""}),
    test_support::indexed_param_names([](const StringCase& c) { return c.text; }));

// These helpers build identifier and logical nodes so that tests can state trees the parser never
// builds.
Value ident(const char* name) { return Value{Ident{name}}; }
Value logical(Logop op, Value a, Value b) { return Value{Logical{op, std::move(a), std::move(b)}}; }

struct HandBuiltCase {
  Value tree;
  const char* printed;
};

// Parentheses appear only where reading the text back would build a different tree. For example, a
// right-nested And gets them, a left-nested one does not, an Or under an And gets them, and an And
// under an Or does not. A logical or negated value carrying an option is parenthesised.
TEST(OpamPrint, HandBuiltTreesKeepTheirGrouping) {
  const HandBuiltCase cases[] = {
      {logical(Logop::And, ident("a"), logical(Logop::And, ident("b"), ident("c"))), "a & (b & c)"},
      {logical(Logop::And, logical(Logop::And, ident("a"), ident("b")), ident("c")), "a & b & c"},
      {logical(Logop::And, logical(Logop::Or, ident("a"), ident("b")), ident("c")), "(a | b) & c"},
      {logical(Logop::Or, ident("a"), logical(Logop::And, ident("b"), ident("c"))), "a | b & c"},
      {Value{Option{logical(Logop::And, ident("a"), ident("b")), {ident("x")}}}, "(a & b) {x}"},
      {Value{Option{Value{Prefix{Pfxop::Not, ident("a")}}, {}}}, "(!a) {}"},
      {Value{Prefix{Pfxop::Not, logical(Logop::Or, ident("a"), ident("b"))}}, "!(a | b)"},
      {Value{Prefix{Pfxop::Not, Value{PrefixRelation{Relop::Eq, Value{String{"1"}}}}}}, "! = \"1\""},
      {Value{Prefix{Pfxop::Defined, Value{Relation{Relop::Neq, ident("a"), Value{Int{-1}}}}}}, "?a != -1"},
  };
  // Reprinting the parsed text must give the same string, which shows that the parentheses kept
  // the tree's meaning.
  for (const auto& c : cases) {
    EXPECT_EQ(print_value(c.tree), c.printed);
    auto back = parse_value(c.printed);
    ASSERT_TRUE(back) << c.printed;
    // Printing what was read back gives the same text: the meaning held.
    EXPECT_EQ(print_value(*back), c.printed);
  }
}

// Prints a text's tree and expects the very same text back.
void expect_reprinted(const std::string& text) {
  // The check goes text to tree to text, so any layout difference fails it.
  EXPECT_EQ(print_file(opam_test::must_parse(text)), text);
}

// Field order is kept, formula lists place one element per line indented two spaces, and a nested
// command list keeps its inner brackets inline.
TEST(OpamPrint, LayoutOfANormalisedOpamFile) {
  expect_reprinted(
      "opam-version: \"2.0\"\n"
      "synopsis: \"Unikernel example\"\n"
      "description: \"\"\"\\\nFirst body line.\nSecond body line.\"\"\"\n"
      "license: \"ISC\"\n"
      "depends: [\n"
      "  \"ocaml\" {>= \"4.08.0\"}\n"
      "  (\"mirage-monitoring\" {>= \"0.2\"} | \"metrics-lwt\")\n"
      "  \"dune\" {build & >= \"3.0\"}\n"
      "  \"lwt\"\n"
      "]\n"
      "conflicts: [\n"
      "  \"mirage-monitoring\" {< \"0.1\"}\n"
      "]\n"
      "x-mkernel-pre-build: [\n"
      "  [\"echo\" \"hi\"]\n"
      "]\n");
}

TEST(OpamPrint, LayoutOfASwitchExport) { expect_reprinted(opam_test::fixture("switch-export")); }

// The three texts show each layout in turn: all on the field's line, then all on one indented
// inner line, then one element per line. A filtered element alone still takes its own line, while
// an empty filter keeps the list inline.
TEST(OpamPrint, ListsTryOneLineThenAnInnerLineThenOnePerLine) {
  expect_reprinted("installed: [\"app.1.0\" \"base-x.1\" \"metrics-influx.0.3.0\"]\n");
  expect_reprinted(
      "installed: [\n"
      "  \"app.1.0\" \"base-x.1\" \"metrics-influx.0.3.0\" \"nabc.1\" \"nabd.1\" \"pinme.0.5\"\n"
      "]\n");
  expect_reprinted(
      "installed: [\n"
      "  \"app.1.0\"\n  \"base-x.1\"\n  \"metrics-influx.0.3.0\"\n  \"nabc.1\"\n  \"nabd.1\"\n"
      "  \"pinme.0.5\"\n  \"another-package.1.0\"\n"
      "]\n");
  expect_reprinted("depends: [\n  \"a\" {build}\n]\n");
  expect_reprinted("depends: [\"a\" {} \"b\"]\n");
}

// For "x:", the width is 2 for the name, plus 2 for the space and opening quote, plus 72 letters,
// plus 1 for the closing quote, which makes 77 and fits. With one more letter the value moves to
// the next line, indented two spaces.
TEST(OpamPrint, WidthLimitIs77Columns) {
  std::string name = "x:";
  std::string at77 = name + " \"" + std::string(77 - name.size() - 3, 'a') + "\"";
  ASSERT_EQ(at77.size(), 77u);
  EXPECT_EQ(print_file(opam_test::must_parse(at77)), at77 + "\n");

  std::string at78 = name + " \"" + std::string(78 - name.size() - 3, 'a') + "\"";
  EXPECT_EQ(print_file(opam_test::must_parse(at78)),
            "x:\n  \"" + std::string(78 - name.size() - 3, 'a') + "\"\n");

  expect_reprinted(
      "synopsis:\n"
      "  \"A synopsis that is quite long, long enough to overflow the margin of the printer\"\n");
  // Triple-quoted strings stay on the field's line whatever their length.
  expect_reprinted("description: \"\"\"\\\n" + std::string(100, 'b') + "\nend\"\"\"\n");
}

// Each nesting level indents two more spaces, and a section's label is printed quoted between its
// kind and the brace.
TEST(OpamPrint, SectionsAreIndented) {
  expect_reprinted(
      "url {\n  src: \"https://example.org/a.tgz\"\n  checksum: \"md5=0cc175b9c0f1b6a831c399e269772661\"\n}\n"
      "extra-source \"fix.patch\" {\n  src: \"https://example.org/fix.patch\"\n}\n"
      "s {\n  inner {\n    a: 1\n  }\n}\n");
}

// opam-version and name come first, then known fields in the expected order (depends before
// build), then url and extra-source sections sorted by label. After those come x- fields sorted by
// name, then unknown fields sorted by name. Inside url, src, checksum and mirrors lead the other
// fields.
TEST(OpamPrint, CanonicalOrder) {
  File file = opam_test::must_parse(
      "x-b: 1\nunknown: 2\ndepends: []\nurl { mirrors: [] checksum: [] x: 1 src: \"s\" }\n"
      "x-a: 3\nextra-source \"b\" { src: \"b\" }\nextra-source \"a\" { src: \"a\" }\n"
      "build: []\nname: \"n\"\nopam-version: \"2.0\"\naaa: 4\n");
  EXPECT_EQ(print_file(canonical_order(file)),
            "opam-version: \"2.0\"\n"
            "name: \"n\"\n"
            "depends: []\n"
            "build: []\n"
            "url {\n  src: \"s\"\n  checksum: []\n  mirrors: []\n  x: 1\n}\n"
            "extra-source \"a\" {\n  src: \"a\"\n}\n"
            "extra-source \"b\" {\n  src: \"b\"\n}\n"
            "x-a: 3\n"
            "x-b: 1\n"
            "aaa: 4\n"
            "unknown: 2\n");
}

// A file with no items prints as the empty string, with no trailing line feed.
TEST(OpamPrint, EmptyFilePrintsNothing) { EXPECT_EQ(print_file(File{}), ""); }

}  // namespace
