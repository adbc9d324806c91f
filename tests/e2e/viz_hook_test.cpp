// The visualisation upload hook and batch-viz.sh with the real renderers:
// builds uploaded to the real server are rendered into the cache, served on
// the build's viz URLs, and the batch run leaves a cache verify-cache-dir
// calls complete; failures are logged and leave nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "tests/e2e/db_store.hpp"
#include "tests/renderers/fixtures.hpp"
#include "tests/support/param_names.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using db_store::logged;
using db_store::record;
using db_store::sha256;

// The hook and the batch script find batch-viz.sh, ambrel and tindle on the
// search path, which the server passes on to its hooks; so does it the
// suppressions of Graphviz's own leaks, which tindle needs in sanitizer
// builds (no program of this test but tindle uses those libraries).
// A sanitizer's shadow memory is an address space far beyond any limit: the
// renderers of such builds run without one (cases that need it pass their own).
std::string renderers_on_path() {
  ::setenv("LSAN_OPTIONS",
           "suppressions=" VARDEK_SOURCE_DIR "/tests/renderers/lsan.supp:print_suppressions=0", 1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ::setenv("VARDEK_RENDER_MEMORY", "0", 1);
#endif
  const std::string bin = fs::path(harness::binary("ambrel")).parent_path().string();
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  return bin;
}

std::string hex_of(const std::string& contents) { return base::hex_encode(sha256(contents)); }

struct VizCache : ::testing::Test {
  std::string bin = renderers_on_path();
  db_store::Store store;
  harness::TempDir work;
  std::string debug = harness::read_file(renderer_fixtures::build_debug_file(work.path()));
  std::string cache = store.dir.data + "/_cache";

  std::string page(const std::string& kind, const std::string& contents) const {
    return cache + "/" + kind + "_1/" + hex_of(contents) + ".html";
  }
  void install_hook() const {
    const std::string hooks = store.dir.config + "/upload-hooks";
    fs::create_directories(hooks);
    fs::copy_file(std::string(VARDEK_SOURCE_DIR) + "/deploy/upload-hooks/visualizations.sh",
                  hooks + "/visualizations.sh");
    ::chmod((hooks + "/visualizations.sh").c_str(), 0755);
  }
  harness::Run batch(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv{bin + "/batch-viz.sh", "--data-dir=" + store.dir.data};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return harness::run(argv);
  }
  std::vector<std::string> cache_warnings() const {
    const auto r = store.tool({"verify-cache-dir"});
    EXPECT_EQ(r.status, 0) << r.err;
    return logged(r.out, "WARNING");
  }
  // Names starting with "." other than .done: temporaries left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!fs::exists(cache)) return out;
    for (const auto& e : fs::recursive_directory_iterator(cache))
      if (const auto name = e.path().filename().string(); name.starts_with(".") && name != ".done")
        out.push_back(e.path().string());
    return out;
  }
};

bool wait_for(const std::string& path) {
  // Generous: the hook runs in the background on a loaded machine.
  for (int i = 0; i < 600 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(path);
}

TEST_F(VizCache, TheHookRendersANewBuildAndTheServerServesIt) {
  install_hook();
  // The job's name is hostile text the hook must never use; the debug
  // artifact is named after the main binary bin/<job>.
  const std::string job = "o'neil";
  const std::string opam_switch = renderer_fixtures::switch_export;
  const auto build = record(job, 0, 5, "main binary", {{job + ".debug", debug}, {"opam-switch", opam_switch}});
  store.upload(build);

  ASSERT_TRUE(wait_for(page("treemap", debug))) << store.server().output();
  ASSERT_TRUE(wait_for(page("dependencies", opam_switch))) << store.server().output();
  const std::string base = "/job/o%27neil/build/" + base::to_string(build.uuid);
  const auto treemap = store.server().get(base + "/viztreemap");
  EXPECT_EQ(treemap.status, 200);
  EXPECT_THAT(treemap.header("content-type"), HasSubstr("text/html"));
  EXPECT_EQ(treemap.body, harness::read_file(page("treemap", debug)));
  EXPECT_THAT(treemap.body, HasSubstr("<title>unit lib/util/helper.c: "));
  const auto graph = store.server().get(base + "/vizdependencies");
  EXPECT_EQ(graph.status, 200);
  EXPECT_EQ(graph.body, harness::read_file(page("dependencies", opam_switch)));
  EXPECT_THAT(graph.body, HasSubstr("<title>lib-a.2.1\nThe first library"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // The hook keeps no .done; the batch run renders what is missing (a
  // build from before the hook), skips what is there, and marks both
  // directories complete.
  const auto earlier = record("older", 0, 5, "older binary", {{"older.debug", debug + "x"}});
  harness::write_file(page("treemap", debug), "kept");
  fs::remove_all(store.dir.config + "/upload-hooks");
  store.upload(earlier);
  EXPECT_THAT(cache_warnings(), testing::Contains(HasSubstr("doesn't exist (is batch-viz.sh running now?)")));
  const auto r = batch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::read_file(page("treemap", debug)), "kept");
  EXPECT_TRUE(fs::exists(page("treemap", debug + "x")));
  EXPECT_TRUE(fs::exists(cache + "/treemap_1/.done"));
  EXPECT_TRUE(fs::exists(cache + "/dependencies_1/.done"));
  // The older build has no opam-switch, which the check reports as such.
  EXPECT_EQ(cache_warnings(), std::vector<std::string>{"older: uuid '" + base::to_string(earlier.uuid) +
                                                       "': Doesn't support dependencies viz because of missing "
                                                       "'opam-switch'"});
}

TEST_F(VizCache, AFailedRenderingIsLoggedLeavesNoFileAndUnmarksTheDirectory) {
  const auto good = record("app", 0, 5, "app binary", {{"app.debug", debug}});
  const auto bad = record("broken", 0, 5, "broken binary",
                          {{"broken.debug", "no ELF here"}, {"opam-switch", renderer_fixtures::switch_export}});
  store.upload(good);
  ASSERT_EQ(batch().status, 0);
  ASSERT_TRUE(fs::exists(cache + "/treemap_1/.done"));

  // What the hook runs for the new build.
  store.upload(bad);
  const auto r = batch({"--uuid=" + base::to_string(bad.uuid)});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("not an ELF file"));
  EXPECT_THAT(r.err, HasSubstr("batch-viz.sh: ambrel failed on "));
  EXPECT_FALSE(fs::exists(page("treemap", "no ELF here")));
  EXPECT_TRUE(fs::exists(page("dependencies", renderer_fixtures::switch_export)));
  EXPECT_FALSE(fs::exists(cache + "/treemap_1/.done"));
  EXPECT_TRUE(fs::exists(cache + "/dependencies_1/.done"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // A batch run with a failure marks nothing complete.
  const auto again = batch();
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("not marking the cache complete"));
  EXPECT_FALSE(fs::exists(cache + "/treemap_1/.done"));
}

TEST_F(VizCache, OnlyAStrictUuidReachesTheQuery) {
  store.upload(record("app", 0, 5, "app binary", {{"app.debug", debug}}));
  for (const std::string uuid : {"x' OR 1=1 --", "0000000-0000-0000-0000-000000000000", ""}) {
    const auto r = batch({"--uuid=" + uuid});
    EXPECT_EQ(r.status, uuid.empty() ? 0 : 2) << uuid;
    if (!uuid.empty()) {
      EXPECT_THAT(r.err, HasSubstr("not a UUID")) << uuid;
    }
  }
  // The empty UUID is no filter: the whole batch ran.
  EXPECT_TRUE(fs::exists(page("treemap", debug)));
}

struct LimitCase {
  std::string name;
  std::string stand_in;  // what a tindle put first on the path runs (WORK: the work directory); empty: the real one
  std::vector<std::string> limits;
  int status;
  std::string logged;  // on standard error; the page is there when empty
};

struct RenderingLimits : VizCache, ::testing::WithParamInterface<LimitCase> {};

// Renderers run on anybody's uploads: a switch where every package depends
// on every other one is drawn well within a limit, and a renderer that runs
// too long or takes too much memory is stopped, with whatever it started.
TEST_P(RenderingLimits, BoundEveryRenderer) {
  const LimitCase& c = GetParam();
  const std::string dense = renderer_fixtures::complete_switch_export(200, true);
  const auto build = record("dense", 0, 5, "dense binary", {{"opam-switch", dense}});
  store.upload(build);
  std::map<std::string, std::string> env;
  if (!c.stand_in.empty()) {
    fs::create_directories(work / "stand-in");
    const std::string body = std::regex_replace(c.stand_in, std::regex("WORK"), work.path());
    harness::write_file(work / "stand-in/tindle", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 1; exit 0; }\n" + body + "\n");
    ::chmod((work / "stand-in/tindle").c_str(), 0755);
    env["PATH"] = work / "stand-in" + ":" + std::getenv("PATH");
  }
  std::vector<std::string> argv{bin + "/batch-viz.sh", "--data-dir=" + store.dir.data,
                                "--uuid=" + base::to_string(build.uuid)};
  argv.insert(argv.end(), c.limits.begin(), c.limits.end());
  const auto started = std::chrono::steady_clock::now();
  const auto r = harness::run(argv, {.env = env});
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  if (c.logged.empty()) {
    EXPECT_THAT(harness::read_file(page("dependencies", dense)),
                HasSubstr("200 installed packages, 0 roots, 398 of 39800 dependencies drawn: "));
    return;
  }
  EXPECT_THAT(r.err, HasSubstr(c.logged));
  EXPECT_FALSE(fs::exists(page("dependencies", dense)));
  EXPECT_LT(seconds, 10) << "stopped late";
  for (const std::string name : {"leader", "child"}) {
    if (!fs::exists(work / name)) continue;
    const std::string pid = harness::read_file(work / name);
    EXPECT_TRUE(harness::ends_soon(pid.substr(0, pid.find('\n')))) << name << " outlived the limit";
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, RenderingLimits,
    ::testing::Values(LimitCase{"dense_switch_in_time", "", {"--timeout=30"}, 0, ""},
                      LimitCase{"past_the_time_limit",
                                "echo $$ >WORK/leader; sleep 60 & echo $! >WORK/child; wait",
                                {"--timeout=1"},
                                1,
                                "batch-viz.sh: tindle ran longer than 1 s on "},
                      LimitCase{"past_the_memory_limit",
                                "exec /usr/bin/python3 -c 'bytearray(1 << 30)'",
                                {"--memory=268435456"},
                                1,
                                "memory limit 268435456 bytes)"}),
    test_support::param_names([](const LimitCase& c) { return c.name; }));

}  // namespace
