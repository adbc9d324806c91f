// The page views as pure functions: the blocks whose every attribute and
// text is fixed, and the choices the pages make from their data.
#include "views/pages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/views/page_inputs.hpp"

namespace {

using representation::build;
using representation::file;
using namespace page_inputs;

// Concatenates the serialized nodes in order, so a block made of several nodes can be compared as
// one string.
std::string html_of(const html::Nodes& nodes) {
  std::string out;
  for (const auto& n : nodes) out += html::to_string(n);
  return out;
}

// The href carries the percent-encoded path while the link text shows it raw, and the 32 digest
// bytes appear as the 64 hex characters of ab_hex.
TEST(Artifact, LinksTheFileWithSizeAndDigest) {
  const build b = make_build(U, T);
  EXPECT_EQ(html::to_string(views::artifact("my job", b, binary)),
            "<div><a href=\"/job/my%20job/build/" + u +
                "/f/bin/hello%20world.hvt\" class=\"link\">"
                "Download bin/hello world.hvt (1.24MB)</a><br><p class=\"wrap\">SHA256:" +
                ab_hex + "</p></div>");
  // With ArtifactName::Basename the shown name drops the "bin/" directory. Only the link text is
  // checked here.
  EXPECT_NE(html::to_string(views::artifact("j", b, binary, views::ArtifactName::Basename)).find(">Download hello world.hvt (1.24MB)</a>"),
            std::string::npos);
}

// Devices are grouped by kind, with block devices listed before net devices whatever the input
// order, names kept in input order, and ", and " joining the two groups. An empty list gets its
// own sentence.
TEST(Solo5Devices, SentenceByDeviceKindsWithQuotedNames) {
  using solo5::DeviceType;
  struct Case {
    std::vector<solo5::Device> devices;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{}, "with no devices in solo5 manifest"},
      {{{"service", DeviceType::net_basic}, {"mgmt", DeviceType::net_basic}}, "with net devices \"service\", \"mgmt\""},
      {{{"disk", DeviceType::block_basic}}, "with block devices \"disk\""},
      {{{"net", DeviceType::net_basic}, {"a", DeviceType::block_basic}, {"b", DeviceType::block_basic}},
       "with block devices \"a\", \"b\", and net devices \"net\""},
      {{{"q\"b\\s\n\t\x01\xc3\xa9", DeviceType::block_basic}},
       "with block devices \"q\\\"b\\\\s\\n\\t\\001\\195\\169\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(views::job_build::solo5_devices(solo5::Manifest{1, c.devices}), c.sentence) << c.sentence;
}

TEST(Solo5Json, ManifestAndAbiObjects) {
  const solo5::Manifest m{1, {{"disk", solo5::DeviceType::block_basic}, {"net", solo5::DeviceType::net_basic}}};
  // Device types appear as upper-case names, and the keys come out in the order type, version,
  // devices.
  EXPECT_EQ(views::make_solo5_manifest_json(m).dump(),
            R"({"type":"solo5.manifest","version":1,"devices":[{"name":"disk","type":"BLOCK_BASIC"},)"
            R"({"name":"net","type":"NET_BASIC"}]})");
  EXPECT_EQ(views::make_solo5_manifest_json(solo5::Manifest{1, {}}).dump(),
            R"({"type":"solo5.manifest","version":1,"devices":[]})");
  // Each target is written as its lower-case name inside the abi object.
  for (auto [target, name] : std::vector<std::pair<solo5::Target, std::string>>{{solo5::Target::hvt, "hvt"},
                                                                                {solo5::Target::spt, "spt"},
                                                                                {solo5::Target::virtio, "virtio"},
                                                                                {solo5::Target::muen, "muen"},
                                                                                {solo5::Target::genode, "genode"},
                                                                                {solo5::Target::xen, "xen"}})
    EXPECT_EQ(views::make_solo5_abi_json(solo5::Abi{target, 3}).dump(),
              R"({"type":"solo5.abi","target":")" + name + R"(","version":3})");
}

// Dependencies need a top-level file named exactly "opam-switch". Treemap needs a main binary and
// a top-level file named its basename plus ".debug". For every input, the section holds either the
// frame or the note for each visualization, never both.
TEST(JobBuildPage, AFrameOnlyWhereTheBuildHasItsInputANoteOtherwise) {
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> main_binary;
    bool dependencies;
    bool treemap;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, false, false},
      {{"bin/hello.hvt", "opam-switch"}, "bin/hello.hvt", true, false},
      {{"bin/hello.hvt", "hello.hvt.debug"}, "bin/hello.hvt", false, true},
      {{"bin/hello.hvt", "hello.hvt.debug", "opam-switch"}, "bin/hello.hvt", true, true},
      // The debug file of the main binary, at the top level, and nothing like it.
      {{"bin/hello.hvt", "bin/hello.hvt.debug"}, "bin/hello.hvt", false, false},
      {{"bin/hello.hvt", "other.debug", "hello.debug"}, "bin/hello.hvt", false, false},
      {{"bin/hello.hvt", "hello.hvt.debug.gz"}, "bin/hello.hvt", false, false},
      {{"hello.hvt.debug", "opam-switch"}, std::nullopt, true, false},
      {{"sub/opam-switch", "opam-switch.gz"}, std::nullopt, false, false},
  };
  const std::string dependencies_frame = "/vizdependencies\" title=\"Opam dependencies\"";
  const std::string treemap_frame = "/viztreemap\" title=\"Binary dissection\"";
  const std::string dependencies_note = "<p class=\"my-2\">No dependency graph: this build has no opam-switch.</p>";
  const std::string treemap_note =
      "<p class=\"my-2\">No binary dissection: this build has no debug file of its main binary.</p>";
  // Only the paths and the main binary matter to these checks, so each file gets a zero digest and
  // a size of 1.
  for (const auto& c : cases) {
    std::vector<file> artifacts;
    for (const auto& p : c.paths) artifacts.push_back({p, std::string(32, '\0'), 1});
    std::optional<file> main_binary;
    if (c.main_binary) main_binary = file{*c.main_binary, std::string(32, '\0'), 1};
    // The printed path list is attached to every failing expectation to show which case failed.
    const auto where = testing::PrintToString(c.paths);
    EXPECT_EQ(views::job_build::has_viz_input(viz::VizType::Dependencies, artifacts, main_binary), c.dependencies)
        << where;
    EXPECT_EQ(views::job_build::has_viz_input(viz::VizType::Treemap, artifacts, main_binary), c.treemap) << where;
    const std::string section = html_of(views::job_build::make_viz_section("j", artifacts, main_binary, U));
    EXPECT_EQ(section.find(dependencies_frame) != std::string::npos, c.dependencies) << where;
    EXPECT_EQ(section.find(dependencies_note) != std::string::npos, !c.dependencies) << where;
    EXPECT_EQ(section.find(treemap_frame) != std::string::npos, c.treemap) << where;
    EXPECT_EQ(section.find(treemap_note) != std::string::npos, !c.treemap) << where;
    // The dependencies come first, whether as a frame or as a note.
    const std::size_t dependencies = std::min(section.find(dependencies_frame), section.find(dependencies_note));
    const std::size_t treemap = std::min(section.find(treemap_frame), section.find(treemap_note));
    EXPECT_LT(dependencies, treemap) << where;
  }
}

// The iframe style has a fixed em height bounded by viewport-relative limits and no min-width, so
// the frame never grows wider than its column.
TEST(JobBuildPage, FramesFitTheirColumnAndTheirCaptionIsVisibleText) {
  const std::vector<file> artifacts = {{"opam-switch", std::string(32, '\0'), 1}};
  const std::string section = html_of(views::job_build::make_viz_section("j", artifacts, std::nullopt, U));
  // Only the markup before the caption is compared exactly. The caption text is checked separately
  // below.
  EXPECT_EQ(section.substr(0, section.find("<figcaption>")),
            "<figure class=\"my-2\"><iframe src=\"/job/j/build/" + u +
                "/vizdependencies\" title=\"Opam dependencies\" style=\"border: none; width: 100%; height: 45.4em; "
                "max-height: max(49vw, 24em); min-height: 24em;\"></iframe>");
  EXPECT_EQ(section.find("min-width"), std::string::npos);
  EXPECT_NE(section.find("<figcaption><div class=\"text-sm\"><p class=\"my-2\">This is an interactive visualization "
                         "of dependencies, focusing on how shared dependencies are.</p>"),
            std::string::npos);
  struct Case {
    std::string description;
    std::string html;
  };
  // A blank line splits the text into paragraphs, a single newline stays inside a paragraph, and
  // markup characters are escaped.
  const std::vector<Case> cases = {
      {"a", "<p class=\"my-2\">a</p>"},
      {"a\n\nb", "<p class=\"my-2\">a</p><p class=\"my-2\">b</p>"},
      {"a <b>\nc", "<p class=\"my-2\">a &lt;b&gt;\nc</p>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(html::to_string(views::job_build::make_description(c.description)),
              "<div class=\"text-sm\">" + c.html + "</div>")
        << c.description;
}

TEST(JobBuildPage, ComparisonsSkipTheShownBuildAndKeepTheirOrder) {
  const build shown = make_build(U, T);
  const build a = make_build(uuid_n(1), *base::of_date_time({2024, 6, 1}));
  const build b = make_build(uuid_n(2), *base::of_date_time({2024, 6, 2}));
  const build c = make_build(uuid_n(3), *base::of_date_time({2024, 4, 1}));
  // Each comparison links to /compare/ with the other build first and the shown build second, and
  // labels it with the other build's start time.
  auto li = [&](const std::string& label, const build& other) {
    return "<li>" + label + "<a href=\"/compare/" + base::to_string(other.uuid) + "/" + u + "\" class=\"link\">" +
           views::pp_ptime(other.start) + "</a></li>";
  };
  const std::string heading =
      "<h3 class=\"text-xl font-bold my-2\">Comparisons with other builds on the same platform</h3>";
  // The arguments after the shown build are the earlier, latest and later builds, yet the list
  // shows latest, later, then earlier.
  EXPECT_EQ(html_of(views::job_build::make_comparisons_same_platform(shown, c, b, a)),
            heading + "<ul class=\"list-disc list-inside\">" + li("Latest build ", b) +
                li("Later build with different output ", a) + li("Earlier build with different output ", c) + "</ul>");
  // When the latest build is the shown build and the other two are absent, the heading stays but
  // the list is empty.
  EXPECT_EQ(html_of(views::job_build::make_comparisons_same_platform(shown, std::nullopt, shown, std::nullopt)),
            heading + "<ul class=\"list-disc list-inside\"></ul>");
}

TEST(JobBuildPage, ReproductionsCountBothListsAndNotReproducibleOnlyWhenSome) {
  const build shown = make_build(U, T);
  const build same = make_build(uuid_n(1), *base::of_date_time({2024, 6, 1}));
  build other = make_build(uuid_n(2), *base::of_date_time({2024, 6, 2}));
  other.platform = "ubuntu-24";
  // The count adds both lists. A same-input build links to its own build page, while a
  // different-input build links to a comparison with the shown build.
  EXPECT_EQ(html_of(views::job_build::make_reproductions("j", shown, {same}, {other})),
            "<div><h3 class=\"text-xl font-bold my-2\">Reproduced by 2 builds</h3><ul class=\"list-disc list-inside\">"
            "<li>on debian-12, same input, <a href=\"/job/j/build/" +
                base::to_string(same.uuid) +
                "\" class=\"link\">2024-06-01 00:00:00Z</a></li>"
                "<li>on ubuntu-24, different input, <a href=\"/compare/" +
                base::to_string(other.uuid) + "/" + u + "\" class=\"link\">2024-06-02 00:00:00Z</a></li></ul></div>");
  EXPECT_NE(html_of(views::job_build::make_reproductions("j", shown, {}, {})).find("Reproduced by 0 builds"),
            std::string::npos);
  // With no differing builds the block is empty, with no heading either.
  EXPECT_TRUE(views::job_build::make_not_reproducible(shown, {}).empty());
  // Differing builds use the link-red class instead of link.
  EXPECT_EQ(html_of(views::job_build::make_not_reproducible(shown, {other})),
            "<h3 class=\"text-xl font-bold my-2\">Same input, different output (not reproducible!)</h3>"
            "<ul class=\"list-disc list-inside\"><li>on ubuntu-24, <a href=\"/compare/" +
                base::to_string(other.uuid) + "/" + u + "\" class=\"link-red\">2024-06-02 00:00:00Z</a></li></ul>");
}

TEST(JobBuildPage, ArtifactListWithDevicesUnderTheMainBinaryOnly) {
  const file other{"opam-switch", std::string(32, '\xab'), 999};
  const views::Solo5Info notes{solo5::Manifest{1, {{"disk", solo5::DeviceType::block_basic}}},
                               solo5::Abi{solo5::Target::hvt, 2}};
  // Only the entry equal to the main binary gets the device sentence after its digest. The
  // 999-byte file is shown as "999B".
  const std::string with_notes = html_of(views::job_build::make_artifacts("j", U, {binary, other}, binary, notes));
  EXPECT_EQ(with_notes,
            "<h3 class=\"text-xl font-bold my-2\">Build artifacts</h3><dl>"
            "<dt><a href=\"/job/j/build/" +
                u +
                "/f/bin/hello%20world.hvt\" class=\"link\"><code>bin/hello world.hvt"
                " (1.24MB)</code></a></dt><dd class=\"mb-2\"><code class=\"wrap\">SHA256:" +
                ab_hex +
                "</code><br>with block devices \"disk\"</dd>"
                "<dt><a href=\"/job/j/build/" +
                u +
                "/f/opam-switch\" class=\"link\"><code>opam-switch (999B)</code>"
                "</a></dt><dd class=\"mb-2\"><code class=\"wrap\">SHA256:" +
                ab_hex + "</code></dd></dl>");
  const std::string without = html_of(views::job_build::make_artifacts("j", U, {binary}, binary, std::nullopt));
  // Without solo5 notes no device sentence is rendered, even under the main binary.
  EXPECT_EQ(without.find("with block devices"), std::string::npos);
}

TEST(JobBuildJson, NoMainBinaryNoNotes) {
  views::job_build::Page page{.job_name = "j", .build = make_build(U, T, vardek::Exited{1})};
  page.build.finish = *base::of_date_time({2024, 5, 1, 11, 0, 0}, 999'000'000'000);
  // Times are written to the second with a "-00:00" offset, "main_binary" is false when there is
  // none, and no solo5 keys appear.
  EXPECT_EQ(views::job_build::make_json(page).dump(),
            R"({"job":"j","uuid":")" + u +
                R"(","platform":"debian-12","start_time":"2024-05-01T10:20:30-00:00",)"
                R"("finish_time":"2024-05-01T11:00:00-00:00","main_binary":false})");
}

TEST(JobBuildPage, FailedBuildShowsNoReproducibility) {
  // The build is signalled, and the latest build is set, so this case shows that a failed result
  // alone hides the reproducibility sections.
  views::job_build::Page page{.job_name = "j", .build = make_build(U, T, vardek::Signalled{9})};
  page.latest = make_build(uuid_n(1), T);
  const std::string info = html_of(views::job_build::make_build_info(page));
  EXPECT_NE(info.find("<td>signalled 9</td>"), std::string::npos);
  // make_build sets finish equal to start, so the shown duration is zero.
  EXPECT_NE(info.find("<td>0ps.</td>"), std::string::npos);
  for (const char* absent : {"Reproduced by", "Comparisons with"}) EXPECT_EQ(info.find(absent), std::string::npos);
}

TEST(JobPage, EntriesWithAndWithoutMainBinary) {
  const build ok = make_build(U, T);
  const build failed = make_build(uuid_n(7), T, vardek::Msg{"timeout"});
  // A failed entry shows the mark with the failure reason as its title, the platform, a link named
  // by the start time, and the reason again after the link.
  EXPECT_EQ(html::to_string(views::job::make_build("j", {failed, std::nullopt})),
            "<li class=\"py-2\"><div class=\"flex items-center\"><span class=\"text-secondary-500 cursor-pointer\" "
            "title=\"execution aborted: timeout\">\u2612</span><p> debian-12 </p></div><a href=\"/job/j/build/" +
                base::to_string(failed.uuid) +
                "\" class=\"link\">2024-05-01 10:20:30Z</a>Build failure: execution aborted: timeout</li>");
  EXPECT_NE(html::to_string(views::job::make_build("j", {ok, binary})).find(">Download hello world.hvt (1.24MB)</a>"),
            std::string::npos);
  // In JSON the main binary object carries the basename, the hex digest and the size in bytes,
  // while a build without one gets null.
  EXPECT_EQ(
      views::job::make_json(model::JobBuilds::WithMainBinary, "j", std::nullopt, {{ok, binary}, {failed, std::nullopt}}).dump(),
      R"({"builds":[{"uuid":")" + u + R"(","main_binary":{"filename":"hello world.hvt","sha256":")" + ab_hex +
          R"(","size":1234567}},{"uuid":")" + base::to_string(failed.uuid) + R"(","main_binary":null}]})");
}

TEST(FailedBuilds, EmptyListAndTheNextPageLink) {
  // The first argument is the start offset and the second the count. An empty list renders the
  // heading in place of any entries.
  const std::string empty = html::to_string(views::failed_builds(0, 20, {}));
  EXPECT_NE(empty.find("<main><h1 class=\"text-4xl font-bold\">No failed builds to list</h1><p>\U0001F973</p></main>"),
            std::string::npos);
  const std::string page = html::to_string(views::failed_builds(20, 10, {{"j", make_build(U, T, vardek::Exited{3})}}));
  EXPECT_NE(page.find("<title>Failed builds</title>"), std::string::npos);
  // The next page starts at start plus count, 20 plus 10 giving 30, and the "&" in the href is
  // escaped as "&amp;".
  EXPECT_NE(page.find("<p>View the next 10 failed builds <a href=\"/failed-builds?count=10&amp;start=30\" "
                      "class=\"link\">here</a>.</p>"),
            std::string::npos);
  EXPECT_NE(page.find("\u2612</span> j on debian-12 <a href=\"/job/j/build/" + u +
                      "\" class=\"link\">2024-05-01 10:20:30Z</a> exited 3</li>"),
            std::string::npos);
}

TEST(IndexJson, NullSynopsisAndNoLatestWithoutNotes) {
  const build b = make_build(U, T);
  views::builds::JobsBySection jobs;
  jobs["B"].push_back({"b1", std::nullopt, {{"p", b, binary}}, std::nullopt});
  jobs["B"].push_back({"b2", "two", {{"p", b, binary}}, std::nullopt});
  jobs["A"].push_back({"a1",
                       "one",
                       {{"p", b, binary}},
                       views::builds::Latest{b, solo5::Manifest{1, {}}, solo5::Abi{solo5::Target::xen, 1}}});
  const std::string a1 = R"({"name":"a1","synopsis":"one","latest":{"uuid":")" + u +
                         R"(","solo5_manifest":{"type":"solo5.manifest","version":1,"devices":[]},)"
                         R"("solo5_abi":{"type":"solo5.abi","target":"xen","version":1}}})";
  const std::string bs = R"({"name":"b1","synopsis":null},{"name":"b2","synopsis":"two"})";
  // "jobs" lists every job in section order while "jobs_by_section" keeps the same insertion
  // order, B before A. A missing synopsis becomes null, and "latest" is omitted when a job has no
  // Latest.
  EXPECT_EQ(views::builds::make_json(model::Expiry::ShowAll, jobs).dump(),
            R"({"jobs":[)" + bs + "," + a1 + R"(],"jobs_by_section":{"B":[)" + bs + R"(],"A":[)" + a1 + "]}}");
  // With no jobs, both the list and the section map are written empty.
  EXPECT_EQ(views::builds::make_json(model::Expiry::Filter, {}).dump(), R"({"jobs":[],"jobs_by_section":{}})");
}

}  // namespace
