// Comparing two uploaded builds through the real server: the page with its
// sections and table of contents, the JSON document, the main binaries and
// what could not be compared, and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "tests/e2e/db_store.hpp"
#include "tests/support/param_names.hpp"

namespace {

using db_store::record;

// Builds an opam switch export with hello at the given version as root and installed next to dune
// 3.16.0. `extra` is pasted verbatim into the installed list, so it must be quoted and end with a
// space, as in "\"fmt.0.9.0\" ".
std::string switch_export(const std::string& hello_version, const std::string& extra) {
  return "opam-version: \"2.0\"\n"
         "roots: [ \"hello." + hello_version + "\" ]\n"
         "installed: [ \"dune.3.16.0\" \"hello." + hello_version + "\" " + extra + "]\n";
}

// The three inputs under the names the comparison reads: the opam switch export, the environment
// lines and the system package lines.
std::vector<vardek::output_file> inputs(const std::string& sw, const std::string& env, const std::string& pkgs) {
  return {{"opam-switch", sw}, {"build-environment", env}, {"system-packages", pkgs}};
}

// The two builds differ in every compared section. hello goes from 1.0 to 1.1, and fmt is
// installed only on the right. PATH changes from /bin to /usr/bin, and CC is added. gmp is in the
// left's system packages only. Their main binaries differ as well (bin-1 against bin-2).
struct Compare : ::testing::Test {
  db_store::Store store;
  vardek::exec left = record("hello", 0, 5, "bin-1",
                             inputs(switch_export("1.0", ""), "HOME=/root\nPATH=/bin\n", "libc-2.36\ngmp-6.2\n"));
  vardek::exec right = record("hello", 10, 15, "bin-2",
                              inputs(switch_export("1.1", "\"fmt.0.9.0\" "), "HOME=/root\nPATH=/usr/bin\nCC=gcc\n",
                                     "libc-2.36\n"));
  // The first uuid in the path is the left build and the second is the right one; swapping them
  // swaps the sides.
  std::string target = "/compare/" + base::to_string(left.uuid) + "/" + base::to_string(right.uuid);

  void SetUp() override {
    store.upload(left);
    store.upload(right);
  }
  // A server is constructed on each call over the store's data directory. With `json` set, the
  // Accept header asks for the JSON document instead of the HTML page.
  harness::Response get(const std::string& t, bool json = false) const {
    harness::Server server(store.dir);
    harness::RequestOptions opts;
    if (json) opts.headers.emplace_back("Accept", "application/json");
    return server.get(t, opts);
  }
};

// The present ids follow from the fixture's differences: fmt installed, the hello version, CC
// added, PATH changed and gmp removed. Nothing is removed from the switch or the environment, and
// no system package is added or changed, so those sections must not appear at all.
TEST_F(Compare, PageShowsOnlyNonEmptySectionsWithTheirCounts) {
  auto page = get(target);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Comparing builds " + base::to_string(left.uuid) + " and " + base::to_string(right.uuid)),
            std::string::npos);
  for (const char* present : {"opam-packages-installede", "opam-packages-version-diff", "env-added", "env-changed",
                              "pkgs-removed"})
    EXPECT_NE(page.body.find(std::string("id=\"") + present + "\""), std::string::npos) << present;
  for (const char* absent : {"opam-packages-removed", "env-removed", "pkgs-added", "pkgs-changed"})
    EXPECT_EQ(page.body.find(std::string("id=\"") + absent + "\""), std::string::npos) << absent;
  // The reverse comparison is linked from the page.
  EXPECT_NE(page.body.find("/compare/" + base::to_string(right.uuid) + "/" + base::to_string(left.uuid)),
            std::string::npos);
}

// Each quoted word stands for one difference: the added variable, the new PATH value, the removed
// system package, the newly installed package and the new hello version.
TEST_F(Compare, JsonDocumentNamesTheDifferences) {
  auto r = get(target, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto doc = nlohmann::ordered_json::parse(r.body);
  // Re-serialising without indentation gives the same length only if the server sent no whitespace
  // between tokens.
  EXPECT_EQ(doc.dump().size(), r.body.size()) << "compact form";
  std::string text = doc.dump();
  for (const char* word : {"\"CC\"", "\"/usr/bin\"", "\"gmp\"", "\"fmt\"", "\"1.1\""})
    EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
}

// A fresh random uuid names no stored build, whichever side it takes.
TEST_F(Compare, MissingBuildsGiveTheNotFoundPage) {
  for (const std::string& t : {"/compare/" + base::to_string(left.uuid) + "/" + base::to_string(base::uuid_v4()),
                               "/compare/" + base::to_string(base::uuid_v4()) + "/" + base::to_string(left.uuid)})
    EXPECT_EQ(get(t).status, 404) << t;
  EXPECT_EQ(get(target + "?x=1").status, 404) << "the route takes no query";
}

// A build whose inputs the comparison cannot take whole, compared with
// `left` from either side: the answer is the comparison, saying what it
// could not compare.
struct UncomparableCase {
  // Used as the test name through param_names, and printed by PrintTo.
  const char* name;
  std::vector<vardek::output_file> inputs;
  std::string binary;
  std::string note;  // in the page and in the JSON notes, after "The left" or "The right"
  // True when `binary` equals the left build's contents "bin-1", so the two main binaries hash
  // alike.
  bool same_binary;
};
// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const UncomparableCase& c, std::ostream* os) { *os << c.name; }

// Equal to the left build's environment and system packages, so only the removed or unusual input
// sets the cases apart.
const std::string env = "HOME=/root\nPATH=/bin\n";
const std::string pkgs = "libc-2.36\ngmp-6.2\n";

// Adds a compiler field naming ocaml.4.14.2, which is also listed among the installed packages.
std::string compiler_export() {
  return "opam-version: \"2.0\"\ncompiler: [ \"ocaml.4.14.2\" ]\nroots: [ \"hello.1.0\" ]\n"
         "installed: [ \"dune.3.16.0\" \"hello.1.0\" \"ocaml.4.14.2\" ]\n";
}

class Uncomparable : public Compare, public testing::WithParamInterface<UncomparableCase> {};

// Each case is checked with the other build on both sides. The expected note names that build's
// side, for example "The right build has no opam-switch..." when the path is /compare/left/other.
TEST_P(Uncomparable, AnswersTheComparisonWithWhatWasNotCompared) {
  const auto& c = GetParam();
  auto other = record("hello", 40, 45, c.binary, c.inputs);
  store.upload(other);
  // With other_left false the other build is the right one, and the path puts `left` first.
  for (bool other_left : {false, true}) {
    const std::string side = other_left ? "left" : "right";
    const std::string note = "The " + side + c.note;
    const std::string t = other_left ? "/compare/" + base::to_string(other.uuid) + "/" + base::to_string(left.uuid)
                                     : "/compare/" + base::to_string(left.uuid) + "/" + base::to_string(other.uuid);
    auto page = get(t);
    ASSERT_EQ(page.status, 200) << t << page.body;
    EXPECT_NE(page.body.find(note), std::string::npos) << note << " in " << page.body;
    EXPECT_NE(page.body.find(c.same_binary ? "The main binaries are the same." : "The main binaries differ."),
              std::string::npos);
    auto r = get(t, true);
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = nlohmann::ordered_json::parse(r.body);
    const auto& notes = doc["notes"];
    // Notes are plain strings. A prefix match is used because a note may continue past the
    // expected text.
    EXPECT_TRUE(std::ranges::any_of(notes, [&](const auto& n) { return n.template get<std::string>().starts_with(note); }))
        << note << " in " << notes.dump();
    const auto& bins = doc["main_binaries"];
    // Digests are hex-encoded SHA-256 of the binary contents. When the other build is on the left,
    // its binary is the left digest, and "bin-1" moves to the right.
    EXPECT_EQ(bins["left_sha256"], base::hex_encode(base::sha256(other_left ? c.binary : "bin-1")));
    EXPECT_EQ(bins["right_sha256"], base::hex_encode(base::sha256(other_left ? "bin-1" : c.binary)));
    EXPECT_EQ(bins["same"], c.same_binary);
  }
}

// Cases whose binary is "bin-1" expect identical main binaries, and those with bin-5 and bin-6
// expect them to differ. Each case drops or alters exactly one input.
INSTANTIATE_TEST_SUITE_P(
    All, Uncomparable,
    testing::Values(
        UncomparableCase{"no_switch", {{"build-environment", env}, {"system-packages", pkgs}}, "bin-1",
                         " build has no opam-switch: opam packages are not compared", true},
        UncomparableCase{"no_environment", {{"opam-switch", switch_export("1.0", "")}, {"system-packages", pkgs}},
                         "bin-5", " build has no build-environment: environment variables are not compared",
                         false},
        UncomparableCase{"no_system_packages", {{"opam-switch", switch_export("1.0", "")}, {"build-environment", env}},
                         "bin-1", " build has no system-packages: system packages are not compared", true},
        UncomparableCase{"compiler", inputs(compiler_export(), env, pkgs), "bin-6",
                         " opam switch export names compiler packages ocaml.4.14.2: they are compared as installed "
                         "packages",
                         false},
        UncomparableCase{"pinned", inputs(switch_export("1.0", "") + "pinned: [ \"hello.1.0\" ]\n", env, pkgs),
                         "bin-1",
                         " opam switch export has pinned packages: hello.1.0; their versions and opam files are "
                         "compared, but what they are pinned to is not recorded in the export",
                         true}),
    test_support::param_names([](const UncomparableCase& c) { return c.name; }));

// Compiler packages are compared like installed ones: a changed compiler
// version shows as a version change.
TEST_F(Compare, ACompilerChangeIsAVersionChange) {
  auto compiler = record("hello", 50, 55, "bin-7", inputs(compiler_export(), env, pkgs));
  std::string newer = compiler_export();
  // Two replacements are needed because "4.14.2" occurs twice, in the compiler field and in the
  // installed list. Each find starts from the beginning, so the second call reaches the remaining
  // occurrence, and 6 is the length of "4.14.2".
  newer.replace(newer.find("4.14.2"), 6, "5.2.0");
  newer.replace(newer.find("4.14.2"), 6, "5.2.0");
  auto upgraded = record("hello", 60, 65, "bin-8", inputs(newer, env, pkgs));
  store.upload(compiler);
  store.upload(upgraded);
  auto r = get("/compare/" + base::to_string(compiler.uuid) + "/" + base::to_string(upgraded.uuid), true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = nlohmann::ordered_json::parse(r.body);
  // Only ocaml appears, because dune 3.16.0 and hello 1.0 are the same on both sides.
  EXPECT_EQ(doc["opam_diff"]["version_diff"].dump(),
            R"([{"name":"ocaml","version_left":"4.14.2","version_right":"5.2.0"}])");
}

}  // namespace
