// opam's effectively-equal comparison of opam files.
#include <gtest/gtest.h>

#include <string>

#include "platform/opam/equal.hpp"
#include "tests/platform/opam/util.hpp"
#include "tests/support/param_names.hpp"

namespace {

using namespace opam;
using opam_test::must_parse;

// Base opam file that each Change edits. It holds dependencies with constraints, a build command,
// an availability filter and a url with two checksums.
const std::string kBase =
    "opam-version: \"2.0\"\n"
    "version: \"1.0\"\n"
    "synopsis: \"Base\"\n"
    "maintainer: \"m@example.org\"\n"
    "depends: [\"a\" {>= \"1\" & < \"2\"} \"b\"]\n"
    "build: [[\"true\"]]\n"
    "available: os = \"linux\"\n"
    "url {\n"
    "  src: \"https://example.org/a.tgz\"\n"
    "  checksum: [\n"
    "    \"sha256=ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\"\n"
    "    \"md5=0cc175b9c0f1b6a831c399e269772661\"\n"
    "  ]\n"
    "}\n";

// Replaces only the first occurrence. A missing `from` throws, so a case whose text no longer
// matches the fixture fails instead of quietly comparing the base with itself.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture lacks " + from);
  return text.replace(at, from.size(), to);
}

// `equal` is the expected result of comparing the base with the edited file.
struct Change {
  const char* what;
  std::string from;
  std::string to;
  bool equal;
};

class EffectivelyEqual : public testing::TestWithParam<Change> {};

// Both argument orders are checked, so the comparison must be symmetric. On failure, both
// effective parts are printed to show what was actually compared.
TEST_P(EffectivelyEqual, ComparesWhatBuildingNeeds) {
  const auto& c = GetParam();
  File a = must_parse(kBase);
  File b = must_parse(replaced(kBase, c.from, c.to));
  EXPECT_EQ(effectively_equal(a, b), c.equal) << c.what << "\n" << effective_part(a) << "---\n"
                                              << effective_part(b);
  EXPECT_EQ(effectively_equal(b, a), c.equal) << c.what;
}

// Equal: metadata fields, layout, comments, field order, spellings that mean the same (a list
// versus "&", side-by-side constraints versus "&", a bare command versus a nested list), a changed
// src while the checksum is kept, dropping the second checksum, checksum case, a repeated build
// field after the first, empty depopts or conflicts, and a malformed field, which reads as absent.
// Unequal: changed, reordered or parenthesised dependencies, version text compared as written ("2"
// versus "2.0"), string versus identifier, swapped checksums, command filters, and any added
// build, install or environment field.
INSTANTIATE_TEST_SUITE_P(
    Opam, EffectivelyEqual,
    testing::Values(
        Change{"synopsis", "synopsis: \"Base\"", "synopsis: \"Other\"", true},
        Change{"triple quotes", "synopsis: \"Base\"", "synopsis: \"\"\"Base\"\"\"", true},
        Change{"description", "synopsis: \"Base\"", "description: \"Words\"", true},
        Change{"maintainer", "maintainer: \"m@example.org\"", "maintainer: \"n@example.org\"", true},
        Change{"other fields", "maintainer: \"m@example.org\"",
               "license: \"MIT\" homepage: \"h\" dev-repo: \"d\" tags: \"t\" messages: \"m\" x-y: 1 "
               "flags: light-uninstall unknown: 3",
               true},
        Change{"layout and comments", "depends: [\"a\" {>= \"1\" & < \"2\"} \"b\"]",
               "# deps\ndepends: [\n    \"a\" {>= \"1\" & < \"2\"}   (* c *)\n \"b\"\n]", true},
        Change{"field order", "opam-version: \"2.0\"\nversion: \"1.0\"\n",
               "version: \"1.0\"\nopam-version: \"2.0\"\n", true},
        Change{"joined by &", "depends: [\"a\" {>= \"1\" & < \"2\"} \"b\"]",
               "depends: \"a\" {>= \"1\" & < \"2\"} & \"b\"", true},
        Change{"constraints side by side", "{>= \"1\" & < \"2\"}", "{>= \"1\" < \"2\"}", true},
        Change{"bare command", "build: [[\"true\"]]", "build: \"true\"", true},
        Change{"command list", "build: [[\"true\"]]", "build: [\"true\"]", true},
        Change{"available in a list", "available: os = \"linux\"", "available: [os = \"linux\"]", true},
        Change{"src with the same checksum", "src: \"https://example.org/a.tgz\"",
               "src: \"https://mirror.example.org/b.tgz\"", true},
        Change{"second checksum removed", "    \"md5=0cc175b9c0f1b6a831c399e269772661\"\n", "", true},
        Change{"checksum case", "sha256=ca978112", "SHA256=CA978112", true},
        Change{"mirrors added", "  src: \"https://example.org/a.tgz\"\n",
               "  src: \"https://example.org/a.tgz\"\n  mirrors: \"https://m.example.org/a.tgz\"\n", true},
        Change{"duplicate field", "build: [[\"true\"]]", "build: [[\"true\"]] build: [[\"false\"]]", true},
        Change{"empty depends", "depends: [\"a\" {>= \"1\" & < \"2\"} \"b\"]",
               "depends: [\"a\" {>= \"1\" & < \"2\"} \"b\"] depopts: [] conflicts: []", true},
        Change{"format error reads as absent", "build: [[\"true\"]]",
               "build: [[\"true\"]] conflict-class: [1]", true},
        Change{"dependency added", "\"b\"]", "\"b\" \"c\"]", false},
        Change{"dependency removed", " \"b\"]", "]", false},
        Change{"dependencies reordered", "depends: [\"a\" {>= \"1\" & < \"2\"} \"b\"]",
               "depends: [\"b\" \"a\" {>= \"1\" & < \"2\"}]", false},
        Change{"version text", "< \"2\"", "< \"2.0\"", false},
        Change{"parenthesised dependency", "\"b\"]", "(\"b\")]", false},
        Change{"string vs identifier", "build: [[\"true\"]]", "build: [[true]]", false},
        Change{"empty build", "build: [[\"true\"]]", "build: []", false},
        Change{"no build", "build: [[\"true\"]]", "", false},
        Change{"checksums swapped",
               "    \"sha256=ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\"\n"
               "    \"md5=0cc175b9c0f1b6a831c399e269772661\"\n",
               "    \"md5=0cc175b9c0f1b6a831c399e269772661\"\n"
               "    \"sha256=ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\"\n",
               false},
        Change{"build-doc added", "build: [[\"true\"]]", "build: [[\"true\"]] build-doc: [\"doc\"]", false},
        Change{"build-test added", "build: [[\"true\"]]", "build: [[\"true\"]] build-test: [\"t\"]", false},
        Change{"available changed", "os = \"linux\"", "os = \"freebsd\"", false},
        Change{"version changed", "version: \"1.0\"", "version: \"1.00\"", false},
        Change{"install added", "build: [[\"true\"]]", "build: [[\"true\"]] install: [make \"install\"]", false},
        Change{"filter on a command", "build: [[\"true\"]]", "build: [[\"true\"] {with-test}]", false},
        Change{"setenv added", "build: [[\"true\"]]", "build: [[\"true\"]] setenv: [A = \"1\"]", false},
        Change{"extra-files added", "build: [[\"true\"]]",
               "build: [[\"true\"]] extra-files: [\"f\" \"md5=0cc175b9c0f1b6a831c399e269772661\"]", false}),
    test_support::param_names([](const Change& c) { return c.what; }));

// A missing available field compares as true, whether the other side writes it bare or in a list.
// False differs.
TEST(OpamEqual, AvailableDefaultsToTrue) {
  EXPECT_TRUE(effectively_equal(must_parse("available: true"), must_parse("")));
  EXPECT_TRUE(effectively_equal(must_parse("available: [true]"), must_parse("")));
  EXPECT_FALSE(effectively_equal(must_parse("available: false"), must_parse("")));
}

// A single command with a trailing filter equals a one-element command list, and an empty filter
// {} counts as no filter, on an argument or on a command.
TEST(OpamEqual, CommandShapes) {
  EXPECT_TRUE(effectively_equal(must_parse("install: [make \"install\"] {os = \"linux\"}"),
                                must_parse("install: [[make \"install\"] {os = \"linux\"}]")));
  EXPECT_TRUE(effectively_equal(must_parse("build: [[\"a\" {}]]"), must_parse("build: [[\"a\"]]")));
  EXPECT_TRUE(effectively_equal(must_parse("build: [[\"a\"] {}]"), must_parse("build: [[\"a\"]]")));
}

// build-test commands are placed ahead of run-test's own, so the order of the merged list matters.
TEST(OpamEqual, RunTestFollowsBuildTest) {
  EXPECT_TRUE(effectively_equal(must_parse("build-test: [\"a\"] run-test: [\"b\"]"),
                                must_parse("run-test: [[\"a\"] [\"b\"]]")));
  EXPECT_FALSE(effectively_equal(must_parse("build-test: [\"a\"] run-test: [\"b\"]"),
                                 must_parse("run-test: [[\"b\"] [\"a\"]]")));
}

// A single update, a flat list and a nested list of updates all compare equal, but the operators =
// and += are kept apart.
TEST(OpamEqual, EnvUpdates) {
  EXPECT_TRUE(effectively_equal(must_parse("setenv: A = \"1\""), must_parse("setenv: [[A = \"1\"]]")));
  EXPECT_TRUE(effectively_equal(must_parse("setenv: [A = \"1\" B += \"2\"]"),
                                must_parse("setenv: [[A = \"1\"] [B += \"2\"]]")));
  EXPECT_FALSE(effectively_equal(must_parse("setenv: [A = \"1\"]"), must_parse("setenv: [A += \"1\"]")));
}

// With no checksum, src itself is compared, while mirrors are still ignored.
TEST(OpamEqual, UrlWithoutChecksumComparesSource) {
  EXPECT_FALSE(effectively_equal(must_parse("url { src: \"a\" }"), must_parse("url { src: \"b\" }")));
  EXPECT_TRUE(effectively_equal(must_parse("url { src: \"a\" mirrors: \"m\" }"),
                                must_parse("url { src: \"a\" }")));
}

// Unlike url, an extra-source compares its src and its label even when the checksum is the same.
TEST(OpamEqual, ExtraSourcesCompareInFull) {
  const char* sum = "checksum: \"md5=0cc175b9c0f1b6a831c399e269772661\"";
  auto source = [&](const char* src, const char* label) {
    return must_parse(std::string("extra-source \"") + label + "\" { src: \"" + src + "\" " + sum + " }");
  };
  EXPECT_TRUE(effectively_equal(source("a", "p"), source("a", "p")));
  EXPECT_FALSE(effectively_equal(source("a", "p"), source("b", "p")));
  EXPECT_FALSE(effectively_equal(source("a", "p"), source("a", "q")));
}

// The connectives inside depopts and conflicts are not compared: grouping with "&" and chaining
// with "|" give the same result. Dropping an entry still makes the files unequal.
TEST(OpamEqual, DepoptsAndConflictsAreCleanedUp) {
  EXPECT_TRUE(effectively_equal(must_parse("depopts: [\"a\" (\"b\" & \"c\")]"),
                                must_parse("depopts: \"a\" | \"b\" | \"c\"")));
  EXPECT_TRUE(effectively_equal(must_parse("conflicts: [\"a\" \"b\" & \"c\"]"),
                                must_parse("conflicts: [\"a\" \"b\" | \"c\"]")));
  EXPECT_FALSE(effectively_equal(must_parse("conflicts: [\"a\" \"b\"]"), must_parse("conflicts: [\"a\"]")));
}

// Every fixture but switch-export must equal its own canonical reordering and have a non-empty
// effective part.
TEST(OpamEqual, FixturesEqualThemselvesReordered) {
  for (const auto& name : opam_test::kFixtures) {
    if (name == "switch-export") continue;
    File file = must_parse(opam_test::fixture(name));
    EXPECT_TRUE(effectively_equal(file, canonical_order(file))) << name;
    EXPECT_FALSE(effective_part(file).empty()) << name;
  }
}

}  // namespace
