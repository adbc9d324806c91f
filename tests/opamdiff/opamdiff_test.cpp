// Comparison of opam switch exports: installed sets, version and definition
// changes, the duniverse field and its differences, the diff run, the printed
// lines and the JSON form.
#include "opamdiff/opamdiff.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/opam/parser.hpp"
#include "tests/platform/opam/util.hpp"
#include "tests/support/param_names.hpp"

namespace {

namespace fs = std::filesystem;
using opamdiff::DuniverseEntry;
using opamdiff::DuniverseMap;
using opamdiff::HashDiff;
using opam::HashKind;

// A package section of a switch export with the given extra lines.
std::string section(const std::string& name, const std::string& version, const std::string& lines = "") {
  // Returns a package block with the opam-version and version fields first, then the extra lines
  // verbatim, so the caller indents them and ends each with a newline; section("b", "1.0") yields
  // a block with exactly those two fields.
  return "package \"" + name + "\" {\n  opam-version: \"2.0\"\n  version: \"" + version + "\"\n" + lines + "}\n";
}

// Prepends the export's own opam-version header so callers pass only the body, and expects both a
// successful parse and no parser warnings, so every test built on it also checks that its input is
// well-formed.
opam::SwitchExport switch_export(const std::string& text) {
  auto sw = opam::parse_switch_export("opam-version: \"2.0\"\n" + text);
  EXPECT_TRUE(sw.has_value()) << sw.error();
  EXPECT_TRUE(sw->warnings.empty());
  return *sw;
}

// Parses a single opam file as given, with no header added, for the tests that call
// detailed_opam_diff directly.
opam::File opam_file(const std::string& text) {
  auto file = opam::parse(text);
  EXPECT_TRUE(file.has_value());
  return *file;
}

// Lets expectations be written as set({{"a", "1"}}) with packages given as name and version.
opam::PackageSet set(std::initializer_list<opam::Package> packages) { return opam::PackageSet(packages); }

// Fixed hex strings with the digit counts of md5 (32), sha256 (64) and sha512 (128) digests; each
// kind has an a variant and some a b variant that differs only in its letter.
const std::string md5_a(32, 'a');
const std::string md5_b(32, 'b');
const std::string sha256_a(64, 'a');
const std::string sha256_b(64, 'b');
const std::string sha512_a(128, 'a');

// --- packages ------------------------------------------------------------

struct PackagesCase {
  // The name both labels the generated test and is all that PrintTo shows.
  const char* name;
  std::string text;
  // The installed set that packages() should return, plus the notes it should give, compared in
  // full.
  opamdiff::Installed expected;
};
// Lets gtest print a failing case as its name instead of dumping the struct's bytes.
void PrintTo(const PackagesCase& c, std::ostream* os) { *os << c.name; }

class Packages : public testing::TestWithParam<PackagesCase> {};

// packages() takes the installed set from the installed field alone; roots, compiler and pinned
// fields only produce notes.
TEST_P(Packages, InstalledSetAndWhatIsNotCompared) {
  EXPECT_EQ(opamdiff::packages(switch_export(GetParam().text)), GetParam().expected);
}

// The last case shows that a root is matched by name and version: a.1 is reported as not installed
// even though a.2 is installed.
INSTANTIATE_TEST_SUITE_P(
    All, Packages,
    testing::Values(
        PackagesCase{"roots installed", "roots: [\"a.1\"]\ninstalled: [\"a.1\" \"b.2\"]\n",
                     {set({{"a", "1"}, {"b", "2"}}), {}}},
        PackagesCase{"no roots", "installed: [\"a.1\"]\n", {set({{"a", "1"}}), {}}},
        PackagesCase{"nothing installed", "", {set({}), {}}},
        PackagesCase{"pinned", "installed: [\"a.1\"]\npinned: [\"a.1\"]\n",
                     {set({{"a", "1"}}),
                      {"opam switch export has pinned packages: a.1; their versions and opam files are compared, "
                       "but what they are pinned to is not recorded in the export"}}},
        PackagesCase{"compiler installed",
                     "compiler: [\"ocaml.4.14.0\" \"x.1\"]\ninstalled: [\"ocaml.4.14.0\" \"x.1\"]\n",
                     {set({{"ocaml", "4.14.0"}, {"x", "1"}}),
                      {"opam switch export names compiler packages ocaml.4.14.0, x.1: they are compared as "
                       "installed packages, as which it lists them too"}}},
        PackagesCase{"compiler not installed", "compiler: [\"ocaml.4.14.0\"]\ninstalled: [\"ocaml.5.1.0\"]\n",
                     {set({{"ocaml", "5.1.0"}}),
                      {"opam switch export has compiler packages that are not installed: ocaml.4.14.0; they are "
                       "not compared"}}},
        PackagesCase{"root missing", "roots: [\"a.1\" \"c.3\"]\ninstalled: [\"a.1\"]\n",
                     {set({{"a", "1"}}),
                      {"opam switch export has roots that are not installed: c.3; they are not compared"}}},
        PackagesCase{"root in another version", "roots: [\"a.1\"]\ninstalled: [\"a.2\"]\n",
                     {set({{"a", "2"}}),
                      {"opam switch export has roots that are not installed: a.1; they are not compared"}}}),
    test_support::param_names([](const PackagesCase& c) { return c.name; }));

// A pinned package is still compared by version, and the note gains a "The left" or "The right"
// prefix for the export that pins it.
TEST(Compare, PinnedPackagesAreComparedAndTheNoteNamesTheirSide) {
  auto good = switch_export("installed: [\"a.1\"]\n");
  auto pinned = switch_export("installed: [\"a.2\"]\npinned: [\"a.2\"]\n");
  auto left_pinned = opamdiff::compare(pinned, good);
  // A VersionDiff holds the name, the left version and then the right version, so the pinned a.2
  // on the left gives {"a", "2", "1"}.
  EXPECT_EQ(left_pinned.version_diffs, (std::vector<opamdiff::VersionDiff>{{"a", "2", "1"}}));
  ASSERT_EQ(left_pinned.notes.size(), 1u);
  EXPECT_TRUE(left_pinned.notes[0].starts_with("The left opam switch export has pinned packages: a.2;"))
      << left_pinned.notes[0];
  auto right_pinned = opamdiff::compare(good, pinned);
  ASSERT_EQ(right_pinned.notes.size(), 1u);
  EXPECT_TRUE(right_pinned.notes[0].starts_with("The right opam switch export has pinned packages: a.2;"))
      << right_pinned.notes[0];
}

// A nullopt side stands for a build with no opam-switch, while a present but malformed text tests
// the parse error.
struct TextsCase {
  const char* name;
  std::optional<std::string> left, right;
  // Each note is checked only by its start, because the unreadable case appends the parser's
  // message.
  std::vector<std::string> notes;  // how each starts
};
void PrintTo(const TextsCase& c, std::ostream* os) { *os << c.name; }

class CompareTexts : public testing::TestWithParam<TextsCase> {};

// Without two readable exports nothing is compared, and each side that
// stops it says why.
TEST_P(CompareTexts, MissingOrUnreadableExportsAreNotes) {
  // Every case also expects nothing to be compared, even when only one side is missing or broken.
  auto c = opamdiff::compare_texts(GetParam().left, GetParam().right);
  // The note count must match exactly, so a missing side on both ends gives two notes, left first.
  ASSERT_EQ(c.notes.size(), GetParam().notes.size());
  for (std::size_t i = 0; i < c.notes.size(); ++i)
    EXPECT_TRUE(c.notes[i].starts_with(GetParam().notes[i])) << c.notes[i];
  EXPECT_TRUE(c.only_left.empty() && c.only_right.empty() && c.version_diffs.empty());
}

// compare_texts gets raw text, so this one carries its own header, unlike the bodies passed to
// switch_export.
const std::string readable = "opam-version: \"2.0\"\ninstalled: [\"a.1\"]\n";

// The unreadable case cuts a list off at its opening bracket; only the right side gets a note
// because the left parses.
INSTANTIATE_TEST_SUITE_P(
    All, CompareTexts,
    testing::Values(
        TextsCase{"left missing", std::nullopt, readable,
                  {"The left build has no opam-switch: opam packages are not compared"}},
        TextsCase{"right missing", readable, std::nullopt,
                  {"The right build has no opam-switch: opam packages are not compared"}},
        TextsCase{"both missing", std::nullopt, std::nullopt,
                  {"The left build has no opam-switch: opam packages are not compared",
                   "The right build has no opam-switch: opam packages are not compared"}},
        TextsCase{"right unreadable", readable, "installed: [",
                  {"The right build's opam-switch cannot be read ("}}),
    test_support::param_names([](const TextsCase& c) { return c.name; }));

// --- compare -------------------------------------------------------------

TEST(Compare, VersionChangesRemovedInstalledAndChangedDefinitions) {
  // a and c keep their version (c.1 and c.01 are the same version) and change
  // their dependencies; b changes version and definition; d lacks its
  // definition on the right.
  auto left = switch_export(
      "roots: [\"a.1\"]\ninstalled: [\"a.1\" \"b.1.0\" \"c.1\" \"d.1\" \"gone.1\"]\n" +
      section("a", "1", "  depends: [\"b\"]\n") + section("b", "1.0") + section("c", "1", "  depends: [\"x\"]\n") +
      section("d", "1"));
  // On the right, b moves to 1.1, c is written 01, gone is dropped, new is added, and d is
  // installed without a package block.
  auto right = switch_export(
      "roots: [\"a.1\"]\ninstalled: [\"a.1\" \"b.1.1\" \"c.01\" \"d.1\" \"new.2\"]\n" +
      section("a", "1", "  depends: [\"c\"]\n") + section("b", "1.1", "  depends: [\"y\"]\n") +
      section("c", "01", "  depends: [\"y\"]\n"));
  // d lacking a definition on the right produces no note, as the empty notes expectation shows.
  auto result = opamdiff::compare(left, right);
  EXPECT_EQ(result.notes, std::vector<std::string>{});

  // Only b is a version change: c.1 against c.01 counts as the same version.
  EXPECT_EQ(result.version_diffs, (std::vector<opamdiff::VersionDiff>{{"b", "1.0", "1.1"}}));
  EXPECT_EQ(result.only_left, set({{"gone", "1"}}));
  EXPECT_EQ(result.only_right, set({{"new", "2"}}));
  // Definitions are diffed only for packages present in the same version on both sides with a
  // block on each: a and c, not b (version changed) or d (no right block), and the expected order
  // is c, then a.
  ASSERT_EQ(result.opam_diffs.size(), 2u);
  EXPECT_EQ(result.opam_diffs[0].pkg, (opam::Package{"c", "1"}));
  EXPECT_EQ(result.opam_diffs[1].pkg, (opam::Package{"a", "1"}));
  // a changed its depends field, which counts as an effective change, unlike the synopsis change
  // tested below.
  EXPECT_FALSE(result.opam_diffs[1].effectively_equal);
  // The diff text has file labels and one hunk and no trailing newline.
  EXPECT_EQ(result.opam_diffs[1].diff,
            "--- left/a/opam\n+++ right/a/opam\n@@ -1,3 +1,3 @@\n opam-version: \"2.0\"\n version: \"1\"\n"
            "-depends: [\"b\"]\n+depends: [\"c\"]");
  // Neither export carries the duniverse field, which gives a value holding an empty difference
  // rather than an error.
  ASSERT_TRUE(result.duniverse.has_value());
  EXPECT_EQ(*result.duniverse, opamdiff::DuniverseDiff{});
}

TEST(Compare, DuniverseErrorOfTheLeftSideComesFirst) {
  // Builds an export whose only root carries the duniverse field with the given raw value.
  auto broken = [](const std::string& why) {
    return switch_export("roots: [\"a.1\"]\ninstalled: [\"a.1\"]\n" +
                         section("a", "1", "  x-opam-monorepo-duniverse-dirs: " + why + "\n"));
  };
  auto ok = switch_export("roots: [\"a.1\"]\ninstalled: [\"a.1\"]\n" + section("a", "1"));
  // With both sides broken in different ways, the left side's error is the one kept.
  auto both = opamdiff::compare(broken("\"x\""), broken("[\"x\"]"));
  EXPECT_EQ(both.duniverse, std::unexpected("expected a list or a nested list"));
  // A readable left side lets the right side's own error through.
  auto right_only = opamdiff::compare(ok, broken("[\"x\"]"));
  EXPECT_EQ(right_only.duniverse, std::unexpected("expected a list of URL, DIR, [HASHES]"));
}

// --- duniverse -----------------------------------------------------------

using DuniverseResult = std::expected<std::optional<DuniverseMap>, std::string>;

// One duniverse() case: the export body and its expected result.
struct DuniverseCase {
  const char* name;
  std::string text;  // after opam-version
  // nullopt when the field is absent, a map for a readable field, or an error message.
  DuniverseResult expected;
};
void PrintTo(const DuniverseCase& c, std::ostream* os) { *os << c.name; }

// An export whose single root carries the field with this value.
std::string with_field(const std::string& value) {
  return "roots: [\"app.1\"]\ninstalled: [\"app.1\"]\n" +
         section("app", "1", "  x-opam-monorepo-duniverse-dirs: " + value + "\n");
}

class Duniverse : public testing::TestWithParam<DuniverseCase> {};

// duniverse() reads the field only from the single root package's definition.
TEST_P(Duniverse, ReadsTheRootPackagesField) {
  EXPECT_EQ(opamdiff::duniverse(switch_export(GetParam().text)), GetParam().expected);
}

// Wraps a message with the full result type, so it fits the expected member next to map and
// nullopt values.
DuniverseResult error(const std::string& text) { return std::unexpected(text); }

// Cases cover items of two or three elements, a repeated directory where the later URL replaces
// the earlier one and its hashes (u3 with no hashes for d1), hashes kept in their written order,
// and errors checked in a fixed order: item shape, URL, directory, hash list, each hash, with the
// first failing item reported.
INSTANTIATE_TEST_SUITE_P(
    All, Duniverse,
    testing::Values(
        DuniverseCase{"no field", "roots: [\"app.1\"]\ninstalled: [\"app.1\"]\n" + section("app", "1"), std::nullopt},
        DuniverseCase{"empty list", with_field("[]"), DuniverseMap{}},
        DuniverseCase{"entries with and without hashes, later dir wins",
                      with_field("[[\"u1\" \"d1\"] [\"u2\" \"d2\" [\"sha256=" + sha256_a + "\" \"" + md5_b +
                                 "\"]] [\"u3\" \"d1\" []]]"),
                      DuniverseMap{{"d1", DuniverseEntry{"u3", {}}},
                                   {"d2", DuniverseEntry{"u2", {{HashKind::Sha256, sha256_a},
                                                                {HashKind::Md5, md5_b}}}}}},
        DuniverseCase{"no root", "installed: [\"app.1\"]\n" + section("app", "1"),
                      error("not a single root package found in opam switch export")},
        DuniverseCase{"two roots", "roots: [\"app.1\" \"b.1\"]\ninstalled: [\"app.1\" \"b.1\"]\n" + section("app", "1"),
                      error("not a single root package found in opam switch export")},
        DuniverseCase{"root without definition", "roots: [\"app.1\"]\ninstalled: [\"app.1\"]\n" + section("b", "1"),
                      error("opam switch export doesn't contain the main package")},
        DuniverseCase{"field a string", with_field("\"u\""), error("expected a list or a nested list")},
        DuniverseCase{"item a string", with_field("[\"u\" \"d\"]"), error("expected a list of URL, DIR, [HASHES]")},
        DuniverseCase{"item of one", with_field("[[\"u\"]]"), error("expected a list of URL, DIR, [HASHES]")},
        DuniverseCase{"item of four", with_field("[[\"u\" \"d\" [] []]]"),
                      error("expected a list of URL, DIR, [HASHES]")},
        DuniverseCase{"url not a string", with_field("[[u \"d\"]]"), error("couldn't find a string url")},
        DuniverseCase{"url checked before directory", with_field("[[u d]]"), error("couldn't find a string url")},
        DuniverseCase{"directory not a string", with_field("[[\"u\" d]]"), error("couldn't find a string directory")},
        DuniverseCase{"hashes a string", with_field("[[\"u\" \"d\" \"md5=" + md5_a + "\"]]"),
                      error("couldn't decode hashes")},
        DuniverseCase{"hash not a string", with_field("[[\"u\" \"d\" [md5]]]"), error("couldn't find a string hash")},
        DuniverseCase{"hash not a checksum", with_field("[[\"u\" \"d\" [\"sha256=00\"]]]"),
                      error("couldn't decode opam hash in sha256=00")},
        DuniverseCase{"first failing item wins", with_field("[[\"u\" d] [\"u\"]]"),
                      error("couldn't find a string directory")}),
    test_support::param_names([](const DuniverseCase& c) { return c.name; }));

// Reads a full switch export fixture rather than a built-up body.
TEST(Duniverse, RealSwitchExport) {
  // parse_switch_export is given the fixture text as it stands, with no header added.
  auto sw = opam::parse_switch_export(opam_test::fixture("switch-export"));
  ASSERT_TRUE(sw.has_value()) << sw.error();
  // Both layers must succeed: no decoding error, and the field present on the root.
  auto dirs = opamdiff::duniverse(*sw);
  ASSERT_TRUE(dirs.has_value()) << dirs.error();
  ASSERT_TRUE(dirs->has_value());
  std::vector<std::string> printed;
  // Each directory is printed with its URL and hash count; the expected lines come in
  // directory-name order.
  for (const auto& [dir, entry] : **dirs)
    printed.push_back(fmt::format("{} {} {}", dir, entry.url, entry.hashes.size()));
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "cstruct https://github.com/mirage/ocaml-cstruct/releases/download/v6.2.0/cstruct-6.2.0.tbz 2",
                         "lwt git+https://example.org/lwt.git#5.7.0 0",
                         "metrics https://github.com/mirage/metrics/releases/download/v0.4.1/metrics-0.4.1.tbz 1"}));
  // It pins packages (and names a compiler): the comparison says so and
  // compares them nonetheless.
  auto installed = opamdiff::packages(*sw);
  EXPECT_TRUE(installed.packages.contains(opam::Package{"ocaml-solo5", "0.8.1"}));
  // The pinned note lists every pinned package, separated by commas and ended by a semicolon.
  EXPECT_TRUE(std::ranges::any_of(installed.notes, [](const std::string& n) {
    return n.starts_with("opam switch export has pinned packages: mirage-unikernel-traceroute-hvt.dev, "
                         "ocaml-solo5.0.8.1;");
  }));
}

// --- duniverse_diff ------------------------------------------------------

struct DiffCase {
  // Either side may be nullopt, for an export without the duniverse field.
  const char* name;
  std::optional<DuniverseMap> left;
  std::optional<DuniverseMap> right;
  // Directories only on the left, only on the right, and changed on both, in that order.
  opamdiff::DuniverseDiff expected;
  std::vector<std::string> printed;  // pp_duniverse_diff of each change
};
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class DuniverseDiff : public testing::TestWithParam<DiffCase> {};

// Checks both the structured difference and the line pp_duniverse_diff prints for each changed
// directory.
TEST_P(DuniverseDiff, ReportsDirectoriesAndHashes) {
  auto diff = opamdiff::duniverse_diff(GetParam().left, GetParam().right);
  EXPECT_EQ(diff, GetParam().expected);
  std::vector<std::string> printed;
  for (const auto& c : diff.changed) printed.push_back(opamdiff::pp_duniverse_diff(c));
  EXPECT_EQ(printed, GetParam().printed);
}

// Shorthands that build a checksum of one kind from a hex string.
opam::Checksum md5(const std::string& hex) { return {HashKind::Md5, hex}; }
opam::Checksum sha256(const std::string& hex) { return {HashKind::Sha256, hex}; }
opam::Checksum sha512(const std::string& hex) { return {HashKind::Sha512, hex}; }

// An absent side counts as empty, so every right directory is installed, listed by name (a before
// b). Differing hashes, or a differing URL when neither side has hashes, make a change; equal hash
// sets, in any order, hide a URL change. The right URL is nullopt when it is unchanged, and equal
// hashes are dropped. Hash differences list right-only kinds first, in reverse of their right-side
// order, then differences for kinds the left has, in reverse of its order: left sha256, md5 gives
// md5 before sha256.
INSTANTIATE_TEST_SUITE_P(
    All, DuniverseDiff,
    testing::Values(
        DiffCase{"both absent", std::nullopt, std::nullopt, {}, {}},
        DiffCase{"absent left counts as empty", std::nullopt,
                 DuniverseMap{{"b", {"ub", {}}}, {"a", {"ua", {md5(md5_a)}}}},
                 {{}, {{"a", "ua"}, {"b", "ub"}}, {}}, {}},
        DiffCase{"removed and installed", DuniverseMap{{"x", {"ux", {}}}, {"same", {"u", {}}}},
                 DuniverseMap{{"y", {"uy", {}}}, {"same", {"u", {}}}}, {{{"x", "ux"}}, {{"y", "uy"}}, {}}, {}},
        DiffCase{"same URL without hashes", DuniverseMap{{"d", {"u", {}}}}, DuniverseMap{{"d", {"u", {}}}}, {}, {}},
        DiffCase{"other URL without hashes", DuniverseMap{{"dir", {"a", {}}}}, DuniverseMap{{"dir", {"b", {}}}},
                 {{}, {}, {{"dir", "a", "b", {}}}}, {"dir (a->b) "}},
        DiffCase{"equal hashes in any order, other URL",
                 DuniverseMap{{"d", {"a", {md5(md5_a), sha256(sha256_a)}}}},
                 DuniverseMap{{"d", {"b", {sha256(sha256_a), md5(md5_a)}}}}, {}, {}},
        DiffCase{"hashes on one side only", DuniverseMap{{"d", {"u", {}}}},
                 DuniverseMap{{"d", {"u", {sha256(sha256_a)}}}},
                 {{}, {}, {{"d", "u", std::nullopt, {{HashKind::Sha256, std::nullopt, sha256_a}}}}},
                 {"d (u) sha256 NONE->" + sha256_a}},
        DiffCase{"left differences in reverse order",
                 DuniverseMap{{"d", {"u", {sha256(sha256_a), md5(md5_a), sha512(sha512_a)}}}},
                 DuniverseMap{{"d", {"v", {sha512(sha512_a), sha256(sha256_b)}}}},
                 {{}, {}, {{"d", "u", "v", {{HashKind::Md5, md5_a, std::nullopt},
                                           {HashKind::Sha256, sha256_a, sha256_b}}}}},
                 {"d (u->v) md5 " + md5_a + "->NONE, sha256 " + sha256_a + "->" + sha256_b}},
        DiffCase{"right-only kinds first, in reverse order",
                 DuniverseMap{{"d", {"u", {sha256(sha256_a)}}}},
                 DuniverseMap{{"d", {"u", {md5(md5_b), sha512(sha512_a), sha256(sha256_b)}}}},
                 {{}, {}, {{"d", "u", std::nullopt,
                            {{HashKind::Sha512, std::nullopt, sha512_a}, {HashKind::Md5, std::nullopt, md5_b},
                             {HashKind::Sha256, sha256_a, sha256_b}}}}},
                 {"d (u) sha512 NONE->" + sha512_a + ", md5 NONE->" + md5_b + ", sha256 " + sha256_a + "->" +
                  sha256_b}}),
    test_support::param_names([](const DiffCase& c) { return c.name; }));

// --- printers ------------------------------------------------------------

TEST(Printers, OneLineTexts) {
  // One-line forms: name.version, a version arrow, an effectively-equal marker that ignores the
  // diff text, NONE for a missing hash side, and a directory with its URL or URL change, followed
  // by its hash differences joined by commas.
  const std::vector<std::pair<std::string, std::string>> cases{
      {opamdiff::pp_opampackage({"foo", "1.2~rc"}), "foo.1.2~rc"},
      {opamdiff::pp_version_diff({"foo", "1.0", "1.1"}), "foo.1.0->1.1"},
      {opamdiff::pp_opam_diff({{"foo", "1"}, true, "d"}), "foo.1 (effectively equal)"},
      {opamdiff::pp_opam_diff({{"foo", "1"}, false, "d"}), "foo.1"},
      {opamdiff::pp_duniverse_dir({"cstruct", "https://x/c.tbz"}), "cstruct (https://x/c.tbz)"},
      {opamdiff::pp_hash_diff({HashKind::Md5, "l", std::nullopt}), "md5 l->NONE"},
      {opamdiff::pp_hash_diff({HashKind::Sha512, std::nullopt, "r"}), "sha512 NONE->r"},
      {opamdiff::pp_duniverse_diff(
           {"d", "a", std::nullopt, {{HashKind::Sha256, "l", "r"}, {HashKind::Md5, "m", std::nullopt}}}),
       "d (a) sha256 l->r, md5 m->NONE"},
  };
  // Each pair holds the printed text and then the text it must equal.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// --- detailed_opam_diff --------------------------------------------------

TEST(DetailedOpamDiff, UnifiedDiffWithLabelsAndTheEffectiveFlag) {
  struct Case {
    std::string right;
    bool effectively_equal;
    std::string diff;
  };
  // The left file shared by every case.
  const std::string left = "opam-version: \"2.0\"\nsynopsis: \"a\"\n";
  // A changed synopsis still counts as effectively equal, while an added build field does not.
  const std::vector<Case> cases{
      {"opam-version: \"2.0\"\nsynopsis: \"b\"\n", true,
       "--- left/foo/opam\n+++ right/foo/opam\n@@ -1,2 +1,2 @@\n opam-version: \"2.0\"\n-synopsis: \"a\"\n"
       "+synopsis: \"b\""},
      {"opam-version: \"2.0\"\nsynopsis: \"a\"\nbuild: [\"make\"]\n", false,
       "--- left/foo/opam\n+++ right/foo/opam\n@@ -1,2 +1,3 @@\n opam-version: \"2.0\"\n synopsis: \"a\"\n"
       "+build: [\"make\"]"},
      // Field order is opam's, so a reordered file shows no difference.
      {"synopsis: \"a\"\nopam-version: \"2.0\"\n", true, ""},
  };
  for (const auto& c : cases) {
    // The package passed in is returned as given, and its name goes into the left/foo/opam and
    // right/foo/opam labels.
    auto d = opamdiff::detailed_opam_diff({"foo", "1"}, opam_file(left), opam_file(c.right));
    EXPECT_EQ(d.pkg, (opam::Package{"foo", "1"}));
    EXPECT_EQ(d.effectively_equal, c.effectively_equal) << c.right;
    EXPECT_EQ(d.diff, c.diff) << c.right;
  }
}

// Runs with its own temporary directory and search path, and keeps what is
// logged.
class DiffRun : public testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the new directory's path.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "opamdiff-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    tmp_ = root_ / "tmp";
    bin_ = root_ / "bin";
    fs::create_directories(tmp_);
    fs::create_directories(bin_);
    // PATH and TMPDIR are saved so that TearDown can restore them, or unset TMPDIR when it was not
    // set.
    saved_path_ = std::getenv("PATH");
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // Pointing TMPDIR at tmp_ puts the diff's temporary files there, where leftovers() can see
    // them; the reporter keeps every message's source, level and text.
    logging::set_reporter([this](const logging::Message& m) {
      logged_.push_back({m.source->name(), m.level, std::string(m.text)});
    });
  }
  // The reporter is removed first so that no later message reaches this fixture's vector.
  void TearDown() override {
    logging::set_reporter(nullptr);
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (saved_tmpdir_)
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // A `diff` that reports its arguments, the modes of the two files and the
  // left file's contents.
  void fake_diff() {
    // The script prints one argument per line, then the mode columns of its sixth and seventh
    // arguments, which are the two files, and last the left file's text.
    install_diff("for a in \"$@\"; do printf '%s\\n' \"$a\"; done\nls -ln \"$6\" \"$7\" | cut -c1-10\ncat \"$6\"\n");
  }
  // owner_all makes the script executable, and putting bin_ first on PATH makes it shadow any diff
  // already installed.
  void install_diff(const std::string& body) {
    fs::path script = bin_ / "diff";
    std::ofstream(script) << "#!/bin/sh\n" << body;
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  }

  // An empty result means every temporary file made during the run was removed.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  // The right file adds a build field, so the diff command must run.
  opamdiff::OpamDiff run() {
    return opamdiff::detailed_opam_diff({"foo", "1"}, opam_file("opam-version: \"2.0\"\n"),
                                        opam_file("opam-version: \"2.0\"\nbuild: [\"make\"]\n"));
  }

  // One reported message, copied out of logging::Message.
  struct Logged {
    std::string source;
    logging::Level level;
    std::string text;
  };
  fs::path root_, tmp_, bin_;
  std::string saved_path_;
  std::optional<std::string> saved_tmpdir_;
  std::vector<Logged> logged_;
};

// The expected 10 lines are 5 options, 2 file paths, 2 modes and 1 line of left content.
TEST_F(DiffRun, ArgumentVectorPrivateTemporaryFilesRemovedAfterwards) {
  fake_diff();
  auto d = run();
  std::vector<std::string> lines;
  std::istringstream in(d.diff);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 10u) << d.diff;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"-u", "--label", "left/foo/opam", "--label", "right/foo/opam"}));
  // Temporary files are created under TMPDIR with an opaml_ or opamr_ prefix and six random
  // characters.
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(tmp_.string() + "/opaml_[A-Za-z0-9]{6}"))) << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(tmp_.string() + "/opamr_[A-Za-z0-9]{6}"))) << lines[6];
  // Both files are readable and writable by the owner only.
  EXPECT_EQ(lines[7], "-rw-------");
  EXPECT_EQ(lines[8], "-rw-------");
  EXPECT_EQ(lines[9], "opam-version: \"2.0\"");
  // After a successful run, no files remain and nothing is logged.
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(logged_.empty());
}

// Cases run one after another in a single fixture, so the order matters: the first has no diff at
// all, the second installs a failing one, and the third keeps that diff but fails before running
// it, when the left file cannot be created.
TEST_F(DiffRun, FailuresAreLoggedAndLeaveNoFiles) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    // Matched against the entire logged text.
    std::string logged;  // a regular expression
  };
  // Exit status 2 is diff's trouble status; the partial output it prints must not become the
  // result.
  const std::vector<Case> cases{
      {"no diff command", [&] { ::setenv("PATH", bin_.c_str(), 1); },
       "Error .+ while running diff on opam files"},
      {"diff in trouble", [&] { install_diff("echo partial\nexit 2\n"); },
       "Error diff exited with 2 while running diff on opam files"},
      {"no temporary directory", [&] { ::setenv("TMPDIR", (root_ / "missing").c_str(), 1); },
       "Error creating " + (root_ / "missing").string() + "/opaml_XXXXXX: No such file or directory"
       " while running diff on opam files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged_.clear();
    c.setup();
    auto d = run();
    // Every failure gives this fixed text, a false effectively_equal, and exactly one Error
    // message from the application source.
    EXPECT_EQ(d.diff, "Error comparing opam files");
    EXPECT_FALSE(d.effectively_equal);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0].source, "application");
    EXPECT_EQ(logged_[0].level, logging::Level::Error);
    EXPECT_TRUE(std::regex_match(logged_[0].text, std::regex(c.logged))) << logged_[0].text;
    // Files created before a failure must be removed as well.
    EXPECT_TRUE(leftovers().empty());
  }
}

// --- JSON ----------------------------------------------------------------

TEST(CompareToJson, MembersInOrder) {
  // A comparison filled in by hand, so that the JSON form is tested without running compare.
  opamdiff::Comparison c;
  // The opam diffs keep their given order, b before a.
  c.opam_diffs = {{{"b", "2"}, true, "--- x"}, {{"a", "1"}, false, ""}};
  c.version_diffs = {{"v", "1", "2"}};
  // Given as a, b, this set is written out below as b, a.
  c.only_left = set({{"a", "1"}, {"b", "1"}});
  c.only_right = set({{"z", "9"}});
  // The duniverse difference holds one removed, one installed and one changed directory.
  c.duniverse = opamdiff::DuniverseDiff{{{"l", "ul"}}, {{"r", "ur"}}, {{"c", "a", "b", {}}}};
  // Members appear in a fixed order; a changed duniverse directory is written with its name only.
  EXPECT_EQ(opamdiff::compare_to_json(c).dump(),
            R"({"opam_diff":[{"package_version":"b.2","effectively_equal":true,"diff":"--- x"},)"
            R"({"package_version":"a.1","effectively_equal":false,"diff":""}],)"
            R"("version_diff":[{"name":"v","version_left":"1","version_right":"2"}],)"
            R"("only_in_left":[{"name":"b","version":"1"},{"name":"a","version":"1"}],)"
            R"("only_in_right":[{"name":"z","version":"9"}],)"
            R"("duniverse_diff":{"left":[{"name":"l","value":"ul"}],"right":[{"name":"r","value":"ur"}],)"
            R"("detailed_diff":[{"name":"c"}]}})");

  // A default comparison with only its duniverse result set.
  opamdiff::Comparison empty;
  // A duniverse error replaces the duniverse_diff object with the plain message, and the empty
  // collections stay as empty arrays.
  empty.duniverse = std::unexpected("couldn't decode hashes");
  EXPECT_EQ(opamdiff::compare_to_json(empty).dump(),
            R"({"opam_diff":[],"version_diff":[],"only_in_left":[],"only_in_right":[],)"
            R"("duniverse_diff":"couldn't decode hashes"})");
}

}  // namespace
