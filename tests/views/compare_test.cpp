// The comparison page (sections, table of contents, reverse link) and the
// comparison JSON document.
#include "views/compare.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/hex.hpp"
#include "tests/support/param_names.hpp"
#include "tests/views/page_inputs.hpp"
#include "views/links.hpp"

namespace {

using namespace page_inputs::comparison;

// Renders the whole comparison page for the shared left and right builds, with the given
// environment, system package and opam diffs. The job name "job a" contains a space, so links must
// encode it.
std::string page(const model::KeyValueDiff& env, const model::KeyValueDiff& pkgs, const opamdiff::Comparison& c) {
  return html::to_string(views::compare_builds("job a", "job-b", left, right, env, pkgs, c));
}

// The contents of the `main` element.
std::string main_of(const std::string& page) {
  // Returns the text between the first "<main>" and "</main>"; the 6 skips the opening tag itself.
  auto from = page.find("<main>");
  auto to = page.find("</main>");
  EXPECT_NE(from, std::string::npos);
  return page.substr(from + 6, to - from - 6);
}

// The first job name appears raw in the link text but as "job%20a" in its href. The reverse link
// puts r before l, swapping the order used in the page's own address.
const std::string heading =
    "<h1 class=\"text-center\">Comparing builds</h1>"
    "<h2 class=\"text-center\">Builds <a href=\"/job/job%20a/build/" + l +
    "\" class=\"link\">job a@2024-05-01 10:00:00Z on debian-12</a> and <a href=\"/job/job-b/build/" + r +
    "\" class=\"link\">job-b@2024-06-02 08:09:10Z on freebsd-14</a></h2>"
    "<h3 class=\"text-right\"><a href=\"/compare/" + r + "/" + l +
    "\" class=\"link\">Compare in reverse direction</a></h3>";

// What heads the page for builds without main binaries (as `left` and
// `right` are here), above the answer.
const std::string no_main_binaries =
    "<h3 id=\"main-binaries\">Main binaries</h3><ul><li>The left build has no main binary.</li><li>The right "
    "build has no main binary.</li></ul><p><strong>The main binaries cannot be compared, as a build has "
    "none.</strong></p>";

// One table of contents entry: a link to a section's anchor id.
std::string toc_entry(const std::string& id, const std::string& text) {
  return "<li><a href=\"#" + id + "\" class=\"link\">" + text + "</a></li>";
}

// With no differences at all, no table of contents and no section is rendered, only the heading,
// the main binaries block and one sentence.
TEST(CompareBuilds, WithoutDifferencesSaysSoInOneSentence) {
  auto html = page({}, {}, no_opam_changes());
  EXPECT_EQ(main_of(html), heading + no_main_binaries +
                               "<p>No differences in the build environment, the system packages or the opam "
                               "packages.</p>");
  // The title and the comparison link are searched in the whole page, not just in main, since they
  // lie outside it.
  EXPECT_NE(html.find("<title>Comparing builds " + l + " and " + r + "</title>"), std::string::npos);
  EXPECT_NE(html.find("Comparison between job a@2024-05-01 10:00:00Z and job-b@2024-06-02 08:09:10Z"),
            std::string::npos);
  EXPECT_NE(html.find("href=\"" + links::compare_builds::make(L, R) + "\""), std::string::npos);
}

// fill mutates otherwise empty diffs so that each case brings exactly one kind of difference; toc
// and section are the exact expected HTML.
struct SectionCase {
  const char* name;
  std::function<void(model::KeyValueDiff& env, model::KeyValueDiff& pkgs, opamdiff::Comparison& c)> fill;
  std::string toc;      // the table of contents' entries
  std::string section;  // the sections after it
};
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

class Sections : public testing::TestWithParam<SectionCase> {};

// The table of contents is an unordered list directly after the main binaries block, followed by
// the sections in the same order.
TEST_P(Sections, ShownWithTheirCountInTheTableOfContents) {
  model::KeyValueDiff env, pkgs;
  auto c = no_opam_changes();
  GetParam().fill(env, pkgs, c);
  EXPECT_EQ(main_of(page(env, pkgs, c)), heading + no_main_binaries + "<ul>" + GetParam().toc + "</ul>" + GetParam().section);
}

// A code-diff block where each item, the last one included, is followed by "<br>".
std::string lines(const std::vector<std::string>& items) {
  std::string out = "<code class=\"code-diff\">";
  for (const auto& i : items) out += i + "<br>";
  return out + "</code>";
}
std::string h3(const std::string& id, const std::string& title) {
  return "<h3 id=\"" + id + "\">" + title + "</h3>";
}

// 32 characters, the length of an MD5 digest written in hex.
const std::string md5_a(32, 'a');

// Each entry's count is the number of items in its section. Removed packages are given as b then a
// but listed as "a.1", "b.2", so the page sorts them, and "->" is HTML-escaped. In the environment
// and system package cases, the first list of the diff shows up under "added" and the second under
// "removed", so "C 4" is added and "A 1" is removed. A package with an empty version renders as "o
// " with a trailing space.
INSTANTIATE_TEST_SUITE_P(
    All, Sections,
    testing::Values(
        SectionCase{"opam packages removed",
                    [](auto&, auto&, auto& c) { c.only_left = {{"b", "2"}, {"a", "1"}}; },
                    toc_entry("opam-packages-removed", "2 Opam packages removed"),
                    h3("opam-packages-removed", "Opam packages removed") + lines({"a.1", "b.2"})},
        SectionCase{"opam packages installed", [](auto&, auto&, auto& c) { c.only_right = {{"n", "1"}}; },
                    toc_entry("opam-packages-installede", "1 New opam packages installed"),
                    h3("opam-packages-installede", "New opam packages installed") + lines({"n.1"})},
        SectionCase{"version changes", [](auto&, auto&, auto& c) { c.version_diffs = {{"v", "1.0", "1.1"}}; },
                    toc_entry("opam-packages-version-diff", "1 Opam packages with version changes"),
                    h3("opam-packages-version-diff", "Opam packages with version changes") + lines({"v.1.0-&gt;1.1"})},
        SectionCase{"duniverse error replaces the duniverse sections",
                    [](auto&, auto&, auto& c) { c.duniverse = std::unexpected("couldn't decode hashes"); },
                    toc_entry("duniverse-dirs-error", "1 Duniverse parsing error"),
                    h3("duniverse-dirs-error", "Duniverse parsing error") + "couldn't decode hashes"},
        SectionCase{"duniverse directories",
                    [](auto&, auto&, auto& c) {
                      // The three lists are removed directories, installed directories and content
                      // changes. "d" changes its URL from a to b with no hash changes, which
                      // renders as "d (a-&gt;b) " with a trailing space. "e" keeps URL u (nullopt)
                      // and has an MD5 hash that exists only on the left, which renders as "md5
                      // <hex>-&gt;NONE".
                      c.duniverse = opamdiff::DuniverseDiff{
                          {{"x", "ux"}},
                          {{"y", "uy"}, {"z", "uz"}},
                          {{"d", "a", "b", {}},
                           {"e", "u", std::nullopt, {{opam::HashKind::Md5, md5_a, std::nullopt}}}}};
                    },
                    toc_entry("duniverse-dirs-removed", "1 Duniverse directories removed") +
                        toc_entry("duniverse-dirs-installed", "2 New duniverse directories installed") +
                        toc_entry("duniverse-dirs-content-diff", "2 Duniverse directories with content changes"),
                    h3("duniverse-dirs-removed", "Duniverse directories removed") + lines({"x (ux)"}) +
                        h3("duniverse-dirs-installed", "New duniverse directories installed") +
                        lines({"y (uy)", "z (uz)"}) +
                        h3("duniverse-dirs-content-diff", "Duniverse directories with content changes") +
                        lines({"d (a-&gt;b) ", "e (u) md5 " + md5_a + "-&gt;NONE"})},
        SectionCase{"opam file changes",
                    [](auto&, auto&, auto& c) {
                      // A true flag appends "(effectively equal)" to the heading. The diff text
                      // sits escaped inside pre/code, so "<x>" becomes "&lt;x&gt;". Unlike removed
                      // packages, these keep their given order, b before a.
                      c.opam_diffs = {{{"b", "2"}, true, "--- left/b/opam\n+++ right/b/opam"},
                                      {{"a", "1"}, false, "<x>"}};
                    },
                    toc_entry("opam-packages-opam-diff", "2 Opam packages with changes in their opam file"),
                    h3("opam-packages-opam-diff", "Opam packages with changes in their opam file") +
                        "<h4 class=\"text-md text-primary-500\">b.2 (effectively equal)</h4>"
                        "<pre><code>--- left/b/opam\n+++ right/b/opam</code></pre><br>"
                        "<h4 class=\"text-md text-primary-500\">a.1</h4><pre><code>&lt;x&gt;</code></pre><br>"},
        SectionCase{"environment",
                    [](auto& env, auto&, auto&) { env = {{{"C", "4"}}, {{"A", "1"}}, {{"B", "2", "3"}}}; },
                    toc_entry("env-removed", "1 Environment variables removed") +
                        toc_entry("env-added", "1 New environment variables added") +
                        toc_entry("env-changed", "1 Environment variables changed"),
                    h3("env-removed", "Environment variables removed") + lines({"A 1"}) +
                        h3("env-added", "New environment variables added") + lines({"C 4"}) +
                        h3("env-changed", "Environment variables changed") + lines({"B 2-&gt;3"})},
        SectionCase{"system packages",
                    [](auto&, auto& pkgs, auto&) { pkgs = {{{"n", "1"}}, {{"o", ""}, {"p", "2"}}, {{"q", "1", "2"}}}; },
                    toc_entry("pkgs-removed", "2 System packages removed") +
                        toc_entry("pkgs-added", "1 New system packages added") +
                        toc_entry("pkgs-changed", "1 System packages changed"),
                    h3("pkgs-removed", "System packages removed") + lines({"o ", "p 2"}) +
                        h3("pkgs-added", "New system packages added") + lines({"n 1"}) +
                        h3("pkgs-changed", "System packages changed") + lines({"q 1-&gt;2"})}),
    test_support::param_names([](const SectionCase& c) { return c.name; }));

// every_difference fills all thirteen sections at once, so this pins their order on the page.
TEST(CompareBuilds, SectionsInTheirOrder) {
  const auto every = every_difference();
  const std::vector<std::string> order{
      "opam-packages-removed", "opam-packages-installede", "opam-packages-version-diff", "duniverse-dirs-removed",
      "duniverse-dirs-installed", "duniverse-dirs-content-diff", "opam-packages-opam-diff", "env-removed",
      "env-added", "env-changed", "pkgs-removed", "pkgs-added", "pkgs-changed"};
  // Collects the first capture group of every match, in document order.
  auto ids_in = [](const std::string& text, const std::regex& re) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  };
  auto html = main_of(page(every.env, every.pkgs, every.opam));
  // The main binaries head every comparison, outside its table of contents.
  std::vector<std::string> headings{"main-binaries"};
  // The h3 ids are main-binaries followed by the thirteen sections, while the table of contents
  // links only the thirteen.
  headings.insert(headings.end(), order.begin(), order.end());
  EXPECT_EQ(ids_in(html, std::regex("<h3 id=\"([^\"]+)\">")), headings);
  EXPECT_EQ(ids_in(html, std::regex("<a href=\"#([^\"]+)\"")), order);
}

// The dump is compared as a whole string, so both key order and value formatting are fixed here.
TEST(CompareBuildsJson, ExactDocument) {
  auto c = no_opam_changes();
  c.only_left = {{"gone", "1"}};
  // The left digest is raw bytes and is dumped as lowercase hex ("01ab"). The right one is absent,
  // so "same" is null.
  views::Overview overview{std::string("\x01\xab"), std::nullopt, {"The right build has no main binary"}};
  // compare_env("A=1", "A=2") yields a single different_versions entry. compare_pkgs splits "x-1"
  // into name "x" and version "1", and turns the empty left input into one entry with an empty
  // name and version. The left size 1234 is emitted, and the missing right size becomes null.
  auto json = views::compare_builds_json("job a", "job-b", left, right, 1234, std::nullopt,
                                         model::compare_env("A=1", "A=2"), model::compare_pkgs("", "x-1"), c, overview);
  EXPECT_EQ(json.dump(),
            R"({"main_binaries":{"left_sha256":"01ab","right_sha256":null,"same":null},)"
            R"("notes":["The right build has no main binary"],"left":{"job":"job a","uuid":")" + l +
                R"(","platform":"debian-12","start_time":"2024-05-01T10:00:00-00:00",)"
                R"("finish_time":"2024-05-01T10:05:07-00:00","main_binary":true,"main_binary_size":1234},)"
                R"("right":{"job":"job-b","uuid":")" + r +
                R"(","platform":"freebsd-14","start_time":"2024-06-02T08:09:10-00:00",)"
                R"("finish_time":"2024-06-02T09:00:00-00:00","main_binary":false,"main_binary_size":null},)"
                R"("env_diff":{"left_packages":[],"right_packages":[],)"
                R"("different_versions":[{"name":"A","version_left":"1","version_right":"2"}]},)"
                R"("package_diff":{"left_packages":[{"name":"","version":""}],)"
                R"("right_packages":[{"name":"x","version":"1"}],"different_versions":[]},)"
                R"("opam_diff":{"opam_diff":[],"version_diff":[],"only_in_left":[{"name":"gone","version":"1"}],)"
                R"("only_in_right":[],"duniverse_diff":{"left":[],"right":[],"detailed_diff":[]}}})");
}

// Both digests, the verdict sentence expected in the HTML, and the dumped JSON value expected for
// "same".
struct BinariesCase {
  const char* name;
  std::optional<std::string> left, right;
  std::string verdict;    // on the page
  std::string same_json;  // "same" of the JSON document
};
void PrintTo(const BinariesCase& c, std::ostream* os) { *os << c.name; }

class MainBinaries : public testing::TestWithParam<BinariesCase> {};

// The digests and the verdict head the page, above the table of contents,
// and the JSON document says the same.
TEST_P(MainBinaries, DigestsAndVerdictHeadThePageAndTheJson) {
  // The single note is given without a final period; the page adds one, as the search below shows.
  const auto& p = GetParam();
  views::Overview overview{p.left, p.right, {"The left opam switch export has pinned packages: a.1; why"}};
  auto html = main_of(html::to_string(views::compare_builds("job a", "job-b", left, right, {}, {},
                                                            no_opam_changes(), overview)));
  auto verdict = html.find(p.verdict);
  ASSERT_NE(verdict, std::string::npos) << html;
  EXPECT_LT(html.find("Main binaries"), verdict);
  // Each digest that is present must appear hex-encoded somewhere in main.
  for (const auto& digest : {p.left, p.right}) {
    if (digest) {
      EXPECT_NE(html.find(base::hex_encode(*digest)), std::string::npos) << html;
    }
  }
  auto note = html.find("<li>The left opam switch export has pinned packages: a.1; why.</li>");
  EXPECT_LT(verdict, note);
  // The page order is verdict, then note, then the no-differences sentence.
  EXPECT_LT(note, html.find(std::string(views::no_differences))) << "the notes come before the sections";
  auto json = views::compare_builds_json("job a", "job-b", left, right, 1, 1, {}, {}, no_opam_changes(), overview);
  // nlohmann::json keeps object keys sorted by default, so this checks that "main_binaries" sorts
  // or is placed first.
  EXPECT_EQ(json.begin().key(), "main_binaries");
  EXPECT_EQ(json["main_binaries"]["same"].dump(), p.same_json);
  EXPECT_EQ(json["notes"].size(), 1u);
}

// "same" is true or false only when both digests exist. If either is missing, it is null and the
// page names the side without a main binary.
INSTANTIATE_TEST_SUITE_P(
    All, MainBinaries,
    testing::Values(BinariesCase{"same", std::string("\xaa\xbb"), std::string("\xaa\xbb"),
                                 "The main binaries are the same.", "true"},
                    BinariesCase{"differ", std::string("\xaa\xbb"), std::string("\xaa\xbc"),
                                 "The main binaries differ.", "false"},
                    BinariesCase{"right has none", std::string("\xaa\xbb"), std::nullopt,
                                 "The right build has no main binary.", "null"},
                    BinariesCase{"left has none", std::nullopt, std::string("\xaa\xbb"),
                                 "The left build has no main binary.", "null"}),
    test_support::param_names([](const BinariesCase& c) { return c.name; }));

// A exists only on the left, C only on the right, and B differs (2 then 3). An empty diff still
// gives all three keys, each with an empty array.
TEST(DiffMapToJson, LeftRightAndDifferentVersions) {
  auto diff = model::compare_env("A=1\nB=2", "B=3\nC=4");
  EXPECT_EQ(views::diff_map_to_json(diff).dump(),
            R"({"left_packages":[{"name":"A","version":"1"}],"right_packages":[{"name":"C","version":"4"}],)"
            R"("different_versions":[{"name":"B","version_left":"2","version_right":"3"}]})");
  EXPECT_EQ(views::diff_map_to_json({}).dump(),
            R"({"left_packages":[],"right_packages":[],"different_versions":[]})");
}

}  // namespace
