// vardek-db verify-input-id, verify-data-dir, verify-cache-dir and
// extract-build on builds stored by real uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "tests/e2e/db_store.hpp"

namespace {

using db_store::logged;
using db_store::record;
using db_store::sha256;
using db_store::Store;
using db_store::store_path;
namespace fs = std::filesystem;

// Only the opam switch contents depend on `variant`; the environment and the system packages are
// the same for every variant.
std::vector<vardek::output_file> inputs(const std::string& variant) {
  return {{"opam-switch", "switch " + variant}, {"build-environment", "env"}, {"system-packages", "pkgs"}};
}

// The input id the test expects: the digests of the switch, environment and package contents,
// concatenated in that order and digested again.
std::string input_id(const std::string& variant) {
  return sha256(sha256("switch " + variant) + sha256("env") + sha256("pkgs"));
}

// Two builds of "same" share a binary, so they raise nothing. The two "drift" builds share inputs
// but have different binaries, which gives exactly one report.
TEST(VerifyInputId, OnlyDifferentMainBinariesOfOneInputAreReported) {
  Store store;
  store.upload(record("same", 0, 5, "binary", inputs("same")));
  store.upload(record("same", 10, 15, "binary", inputs("same")));
  // A failed build of the same input takes no part.
  store.upload(record("same", 20, 25, "", inputs("same")));
  const auto first = record("drift", 0, 5, "binary one", inputs("drift"));
  const auto second = record("drift", 10, 15, "binary two", inputs("drift"));
  store.upload(first);
  store.upload(second);
  // Called after the uploads and before the tool is run.
  store.stop();

  // The digests as the pages and the store name them, and a status that
  // fails a script.
  auto r = store.tool({"verify-input-id"});
  EXPECT_EQ(r.status, 1);
  // The count is of conflicting builds: the second drift build differs from the first.
  EXPECT_EQ(r.err, "Error: 1 build(s) with another main binary than a build of the same input\n");
  // The single warning names the job, the hex input id and both binary digests. It then gives both
  // uuids in upload order, first before second.
  EXPECT_EQ(logged(r.out, "WARNING"),
            std::vector<std::string>{fmt::format(
                "job drift input id {} with two different hashes ({}, {}), build {} and {}",
                base::hex_encode(input_id("drift")), base::hex_encode(sha256("binary one")),
                base::hex_encode(sha256("binary two")), base::to_string(first.uuid), base::to_string(second.uuid))});
}

// Builds of different inputs are never compared with each other, so "other" with its own binary
// stays silent.
TEST(VerifyInputId, BuildsThatReproducePass) {
  Store store;
  store.upload(record("same", 0, 5, "binary", inputs("same")));
  store.upload(record("same", 10, 15, "binary", inputs("same")));
  store.upload(record("other", 0, 5, "another binary", inputs("other")));
  store.stop();
  auto r = store.tool({"verify-input-id"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(logged(r.out, "WARNING").empty()) << r.out;
}

// Both builds of job1 hold shared.txt with the same contents, so they share one stored file. The
// second build has an empty binary and carries no log.
struct DataDir : ::testing::Test {
  Store store;
  vardek::exec first = record("job1", 0, 5, "binary", {{"shared.txt", "shared"}, {"log.txt", "first log"}});
  vardek::exec second = record("job1", 10, 15, "", {{"shared.txt", "shared"}});
  void SetUp() override {
    store.upload(first);
    store.upload(second);
    store.stop();
  }
  // Maps a path relative to the data directory onto the filesystem.
  std::string full(const std::string& rel) const { return store.dir.data + "/" + rel; }
};

TEST_F(DataDir, AConsistentDirectoryGivesOnlyCounts) {
  // Enough artifacts for two progress reports.
  std::vector<vardek::output_file> many;
  // 205 artifacts cross two multiples of 100. With -v the tool logs "100" and "200" as it goes,
  // and never "300".
  for (int i = 0; i < 205; ++i) many.push_back({fmt::format("part/{:03}", i), fmt::format("part {}", i)});
  {
    Store big;
    big.upload(record("big", 0, 5, "", many));
    big.stop();
    auto r = big.tool({"verify-data-dir", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto info = logged(r.out, "INFO");
    for (const char* line : {"total: 205 artifacts", "100", "200"})
      EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line << "\n" << r.out;
    // At 205 the count stops short of 300, so no third progress line may appear.
    EXPECT_EQ(std::count(info.begin(), info.end(), "300"), 0);
  }

  auto r = store.tool({"verify-data-dir", "-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The database, three store files and two console and script pairs.
  EXPECT_EQ(logged(r.out, "INFO"),
            (std::vector<std::string>{"files in filesystem: 8",
                                      "connecting to " + store.dir.data + "/vardek.sqlite3", "total: 4 artifacts"}));
  EXPECT_EQ(logged(r.out, "WARNING"), std::vector<std::string>{});
  EXPECT_EQ(logged(r.out, "ERROR"), std::vector<std::string>{});
}

TEST_F(DataDir, FindingsAreReportedWithTheirTexts) {
  // Stray files at the top of the data directory; they show up as untracked warnings and do not
  // count as problems.
  harness::write_file(full("notes.txt"), "stray");
  harness::write_file(full("B.txt"), "stray");
  // The cache's own files are verify-cache-dir's; a stray one is untracked.
  const std::string hex(64, 'a');
  // A .done marker and .html or .failed files named by 64-hex digests are taken as cache entries,
  // and only the rest are flagged. The dot-prefixed file with a suffix and the plain notes.txt are
  // the two that are reported.
  for (const std::string& file : {std::string("_cache/treemap_1/.done"), "_cache/treemap_1/" + hex + ".html",
                                  "_cache/dependencies_2/" + hex + ".html",
                                  "_cache/diffoscope/" + hex + "-" + hex + ".failed",
                                  std::string("_cache/treemap_1/.x.html.Ab12"), std::string("_cache/notes.txt")}) {
    fs::create_directories(full(fs::path(file).parent_path().string()));
    harness::write_file(full(file), "");
  }
  // The shared file loses its last byte; the first build's log is gone.
  harness::write_file(full(store_path("shared")), "share");
  fs::remove(full(store_path("first log")));
  // The second build's console is recorded under another job's directory.
  const std::string uuid = base::to_string(second.uuid);
  const std::string moved = "other/" + uuid + "/console.txt";
  fs::create_directories(full("other/" + uuid));
  fs::copy_file(full(Store::dir_of(second) + "/console.txt"), full(moved));
  store.sql("UPDATE build SET console = '" + moved + "' WHERE uuid = '" + uuid + "'");

  auto r = store.tool({"verify-data-dir"});
  EXPECT_EQ(r.status, 1) << r.err;
  // Three problems: the missing log, plus a size and a hash mismatch for the shared file.
  EXPECT_EQ(r.err, "Error: 3 problem(s) found\n");
  const std::string shared = full(store_path("shared"));
  // Rows come in the database's order; the shared file is reported once.
  const auto errors = logged(r.out, "ERROR");
  // The shared file is referenced by both builds but counted once. "shared" is 6 bytes and "share"
  // is 5, which is where "in DB 6 on disk 5" comes from.
  EXPECT_EQ(errors.size(), 3u) << r.out;
  // Compared as a set because the rows come in the database's order, which the test does not fix.
  EXPECT_EQ(std::set<std::string>(errors.begin(), errors.end()),
            (std::set<std::string>{
                fmt::format("file {} not present: No such file or directory", full(store_path("first log"))),
                fmt::format("File {} has different size (in DB 6 on disk 5)", shared),
                fmt::format("File {} has different hash (in DB {} on disk {})", shared,
                            base::hex_encode(sha256("shared")), base::hex_encode(sha256("share"))),
            }));
  // The untracked paths appear in byte order: "B" (66) sorts before "_" (95), "j" (106) and "n"
  // (110).
  EXPECT_EQ(logged(r.out, "WARNING"), (std::vector<std::string>{
                                          "job names do not match: job1 vs other",
                                          "untracked file in filesystem: B.txt",
                                          "untracked file in filesystem: _cache/notes.txt",
                                          "untracked file in filesystem: _cache/treemap_1/.x.html.Ab12",
                                          "untracked file in filesystem: job1/" + uuid + "/console.txt",
                                          "untracked file in filesystem: notes.txt",
                                      }));
}

// A console path naming a uuid directory "gone" that does not exist. It yields an error for the
// missing file and a warning that the uuid part does not match.
TEST_F(DataDir, AMissingConsoleIsReportedAndTheCheckGoesOn) {
  harness::write_file(full("notes.txt"), "stray");
  store.sql("UPDATE build SET console = 'job1/gone/console.txt' WHERE uuid = '" + base::to_string(first.uuid) + "'");
  fs::remove(full(Store::dir_of(second) + "/script.txt"));
  auto r = store.tool({"verify-data-dir"});
  EXPECT_EQ(r.status, 1);
  // Both missing files are counted, which shows the check goes on past the first one.
  EXPECT_EQ(r.err, "Error: 2 problem(s) found\n");
  EXPECT_EQ(logged(r.out, "ERROR"),
            (std::vector<std::string>{
                fmt::format("file {} not present: No such file or directory", full("job1/gone/console.txt")),
                fmt::format("file {} not present: No such file or directory",
                            full(Store::dir_of(second) + "/script.txt"))}));
  const auto warnings = logged(r.out, "WARNING");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "uuid does not match: " + base::to_string(first.uuid) + " vs gone"),
            warnings.end())
      << r.out;
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "untracked file in filesystem: notes.txt"), warnings.end())
      << r.out;
}

// Three leftovers that no row accounts for: an artifact file under its digest's two-character
// prefix, a build directory of an unknown uuid and a staging directory.
TEST_F(DataDir, GcListsThenRemovesWhatNoRowAccountsFor) {
  const std::string orphan = "_artifacts/ab/" + std::string(64, 'a');
  const std::string build_dir = "job1/" + base::to_string(base::uuid_v4());
  const std::string staging = "_staging/" + base::to_string(base::uuid_v4());
  fs::create_directories(full("_artifacts/ab"));
  harness::write_file(full(orphan), "orphan");
  fs::create_directories(full(build_dir));
  harness::write_file(full(build_dir + "/console.txt"), "");
  fs::create_directories(full(staging));
  const std::set<std::string> leftovers = {orphan, build_dir, staging};

  // Younger than the grace period: left alone, as an upload in progress.
  auto young = store.tool({"gc"});
  EXPECT_EQ(young.status, 0) << young.err;
  // The default grace period spares files this new, so nothing is listed yet.
  EXPECT_EQ(young.out, "0 orphan(s); vardek-db gc --delete removes them\n");

  auto listed = store.tool({"gc", "--grace", "0"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> lines;
  // One leftover path per line, plus a summary line ending in "removes them", which is skipped
  // here.
  for (const auto& line : base::split(listed.out, '\n'))
    if (!line.empty() && !line.ends_with("removes them")) lines.insert(std::string(line));
  EXPECT_EQ(lines, leftovers);
  for (const auto& left : leftovers) EXPECT_TRUE(store.exists(left)) << left;

  auto removed = store.tool({"gc", "--grace", "0", "--delete"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("3 orphan(s) removed"), std::string::npos) << removed.out;
  for (const auto& left : leftovers) EXPECT_FALSE(store.exists(left)) << left;
  // What rows hold stays.
  auto check = store.tool({"verify-data-dir"});
  EXPECT_EQ(check.status, 0) << check.err << check.out;
}

// Fake renderers on the search path and a cache directory to check.
struct CacheDir : ::testing::Test {
  Store store;
  harness::TempDir bin;
  std::string cache = store.dir.data + "/_cache";
  // The switch export feeds the dependencies visualisation, and the debug contents key the treemap
  // one. The "bare" build has neither.
  vardek::exec full_build = record("app", 0, 5, "binary", {{"opam-switch", "switch"}, {"app.debug", "debug info"}});
  vardek::exec no_switch = record("bare", 0, 5, "binary bare");

  void SetUp() override {
    store.upload(full_build);
    store.upload(no_switch);
    // Its binary is empty, so the checks that follow expect no warning about it.
    store.upload(record("app", 10, 15, ""));  // failed builds have no visualisation
    store.stop();
    fs::create_directories(cache);
    // ambrel reports the version used for treemap directories and tindle the one for dependencies.
    // tindle prints " 2 " with spaces, and dependencies_2 is still taken as its current directory.
    renderer("ambrel", "echo 2");
    renderer("tindle", "echo ' 2 '");
  }
  void renderer(const std::string& name, const std::string& body) const {
    const std::string path = bin / name;
    // A shell script printing a version, made executable so the tool can run it from PATH.
    harness::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  void render(const std::string& dir, const std::string& key, const std::string& contents) const {
    fs::create_directories(cache + "/" + dir);
    // A cache entry is named by the hex SHA-256 of the contents it renders, for example the switch
    // export or the debug info.
    harness::write_file(cache + "/" + dir + "/" + base::hex_encode(sha256(key)) + ".html", contents);
  }
  void done(const std::string& dir) const {
    fs::create_directories(cache + "/" + dir);
    // The .done marker says a version directory is complete. Without it the tool warns that
    // rendering may still be running.
    harness::write_file(cache + "/" + dir + "/.done", "");
  }
  harness::Run check(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"verify-cache-dir"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The fake renderers' directory comes first on PATH, so they are found before any installed
    // ones.
    return store.tool(args, {.env = {{"PATH", bin.path() + ":/usr/bin:/bin"}}});
  }
};

TEST_F(CacheDir, EntriesVersionsMarkersAndBuildsAreChecked) {
  harness::write_file(cache + "/README", "about");
  fs::create_directories(cache + "/treemap_new");
  fs::create_directories(cache + "/.hidden");
  render("dependencies_2", "switch", "<html>graph</html>");
  done("dependencies_2");
  render("treemap_1", "debug info", "");
  done("treemap_7");
  // Set after the directories are made, so treemap's current version becomes 8, for which no
  // directory exists.
  renderer("ambrel", "echo 8");

  auto r = check();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string uuid = base::to_string(full_build.uuid);
  const std::string debug_hex = base::hex_encode(sha256("debug info"));
  const auto warnings = logged(r.out, "WARNING");
  const std::set<std::string> got(warnings.begin(), warnings.end());
  // README is not a directory, and treemap_new has no number to read. treemap_8 is missing, the
  // treemap_1 rendering is empty and treemap_7 is done but has no file. Only warnings result, so
  // the status stays 0. The set comparison leaves their order open.
  EXPECT_EQ(got, (std::set<std::string>{
                     "Non-directory file 'README', ignoring",
                     "Invalid cache subdirectory name: 'treemap_new'",
                     "Failed to read visualization-version from directory: '" + cache + "/treemap_new'",
                     "Latest versioned cache directory for treemap doesn't exist: '" + cache + "/treemap_8'",
                     "app: uuid '" + uuid + "': Empty file: '" + cache + "/treemap_1/" + debug_hex + ".html'",
                     "app: uuid '" + uuid + "': Cache for visualization is marked as done, but file '" + cache +
                         "/treemap_7/" + debug_hex + ".html' is missing",
                     "bare: uuid '" + base::to_string(no_switch.uuid) +
                         "': Doesn't support dependencies viz because of missing 'opam-switch'",
                 }))
      << r.out;
}

TEST_F(CacheDir, MissingMarkersAndRenderingsAreReported) {
  render("dependencies_2", "switch", "<html>graph</html>");
  // An empty treemap_2 with no .done marker: no treemap rendering exists for the app.
  fs::create_directories(cache + "/treemap_2");

  // The cache directory is given by option here.
  auto r = check({"--cachedir", cache});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both version directories lack .done. The app's treemap has no rendering at all, and the bare
  // build has no opam-switch. None of these change the status from 0.
  EXPECT_EQ(logged(r.out, "WARNING"),
            (std::vector<std::string>{
                "'" + cache + "/dependencies_2/.done' doesn't exist (is batch-viz.sh running now?)",
                "'" + cache + "/treemap_2/.done' doesn't exist (is batch-viz.sh running now?)",
                "app: uuid '" + base::to_string(full_build.uuid) +
                    "': viz 'treemap': There exist no version of the requested visualization",
                "bare: uuid '" + base::to_string(no_switch.uuid) +
                    "': Doesn't support dependencies viz because of missing 'opam-switch'",
            }));
}

TEST_F(CacheDir, FailuresEndTheCommand) {
  done("treemap_2");
  done("dependencies_2");
  struct Case {
    std::string what;
    std::string ambrel;  // script body; empty: no ambrel on the path
    std::string message;
  };
  // Each case ends the whole command with status 1 before any entry is checked: unparsable version
  // output, a nonzero exit, or no ambrel on PATH.
  const std::vector<Case> cases = {
      {"no number", "echo two", "Error: Couldn't parse latest version from ambrel --version: 'two'\n"},
      {"failing", "echo 2; exit 3", "Error: Error running visualization cmd: 'ambrel --version'\n"},
      {"missing", "",
       "Error: failed to run ambrel: No such file or directory; the cache is checked against the versions of the "
       "renderers ambrel and tindle: add the directory that holds them to PATH (now \"" + bin.path() +
           ":/usr/bin:/bin\")\n"},
  };
  for (const auto& c : cases) {
    // Removed first so that the "missing" case really leaves no ambrel on the search path.
    fs::remove(bin / "ambrel");
    if (!c.ambrel.empty()) renderer("ambrel", c.ambrel);
    auto r = check();
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.message) << c.what;
  }

  renderer("ambrel", "echo 2");
  // With no dependencies directory of any version, the command fails instead of warning.
  fs::remove_all(cache + "/dependencies_2");
  auto no_version = check();
  EXPECT_EQ(no_version.status, 1);
  EXPECT_EQ(no_version.err, "Error: Couldn't find any visualization-version of dependencies\n");

  // The whole cache directory gone is a failure of its own.
  fs::remove_all(cache);
  auto no_cache = check();
  EXPECT_EQ(no_cache.status, 1);
  EXPECT_EQ(no_cache.err, "Error: The directory '" + cache + "' doesn't exist\n");
}

TEST_F(CacheDir, DiffoscopeReportsMustNameTwoStoredContents) {
  render("dependencies_2", "switch", "<html>graph</html>");
  done("dependencies_2");
  render("treemap_2", "debug info", "<html>map</html>");
  done("treemap_2");
  const std::string dir = cache + "/diffoscope";
  fs::create_directories(dir);
  // A report is named by two hex digests joined by a dash. Both of these belong to stored
  // binaries, "binary" and "binary bare", so its .html and .failed files are accepted.
  const std::string stored = base::hex_encode(sha256("binary")) + "-" + base::hex_encode(sha256("binary bare"));
  // The second digest belongs to contents no artifact holds, so its report is flagged.
  const std::string gone = base::hex_encode(sha256("binary")) + "-" + base::hex_encode(sha256("removed"));
  for (const std::string& name : {stored + ".html", stored + ".failed", gone + ".html", std::string("notes.txt")})
    harness::write_file(dir + "/" + name, "x");

  auto r = check();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(logged(r.out, "WARNING"),
            (std::vector<std::string>{"Diffoscope report of a file no artifact holds: '" + gone + ".html'",
                                      "Not a diffoscope report or failure: 'notes.txt'",
                                      "bare: uuid '" + base::to_string(no_switch.uuid) +
                                          "': Doesn't support dependencies viz because of missing 'opam-switch'"}))
      << r.out;
}

struct Extract : ::testing::Test {
  Store store;
  harness::TempDir out;
  vardek::exec build = [] {
    // README.md is one of the uploaded files but, as stored() says, never stored.
    auto e = record("web", 0, 5, "binary", {{"README.md", "# Web\n"}, {"etc/config", "x=1"}, {"log.txt", "log"}});
    // Times are in nanoseconds, so 1'250'000'000 is 1.250s. The lines are given later time first.
    e.console = {{1'250'000'000, "b"}, {500'000'000, "a"}};
    e.result = vardek::Signalled{9};
    // The build ended by signal 9, which the extracted record must reproduce.
    return e;
  }();
  void SetUp() override {
    store.upload(build);
    store.stop();
  }
  // The stored record: what was uploaded, less the README that is never
  // stored, artifacts in the reverse of their row order.
  vardek::exec stored() const {
    // Artifact paths newest row first, which is the order the extracted record lists its files in.
    const sqlite::Collect<std::string, base::Uuid> paths{
        "SELECT a.filepath FROM build_artifact a JOIN build b ON b.id = a.build WHERE b.uuid = ? ORDER BY a.id DESC"};
    vardek::exec e = build;
    e.data.clear();
    for (const auto& path : db_store::must(store.db().collect(paths, build.uuid)))
      for (const auto& f : build.data)
        if (f.path == path) e.data.push_back(f);
    return e;
  }
  harness::Run extract(const std::vector<std::string>& args) const {
    // Run in the output directory, where a relative --dest lands.
    std::string command = "cd '" + out.path() + "' && exec '" + harness::binary("vardek-db") + "' extract-build --datadir '" +
                          store.dir.data + "'";
    for (const auto& a : args) command += " '" + a + "'";
    return harness::run({"sh", "-c", command});
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out.path())) names.push_back(e.path().filename().string());
    // Sorted so the comparisons do not depend on the directory's iteration order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Extract, WritesTheStoredBuildAsItsUploadRecord) {
  // The console file on disk lists lines by time with three decimals, 0.500s before 1.250s.
  ASSERT_EQ(harness::read_file(store.dir.data + "/" + Store::dir_of(build) + "/console.txt"), "0.500s:a\n1.250s:b\n");
  const std::string uuid = base::to_string(build.uuid);
  auto r = extract({uuid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Without --dest: named as the server names the download, in the
  // working directory.
  const std::string named = uuid + ".exec";
  EXPECT_EQ(listing(), std::vector<std::string>{named});
  auto decoded = vardek::asn::decode_exec(harness::read_file(out / named));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, stored());
  // The extracted console keeps the uploaded order, later time first, while the file on disk lists
  // them by time.
  EXPECT_EQ(decoded->console, (std::vector<vardek::console_line>{{1'250'000'000, "b"}, {500'000'000, "a"}}));
  ASSERT_EQ(decoded->data.size(), 3u);

  // Upper-case text names the same build; an existing file is replaced whole.
  harness::write_file(out / "copy.der", std::string(100'000, 'x'));
  std::string upper = uuid;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto replaced = extract({"--dest", "copy.der", upper});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(harness::read_file(out / "copy.der"), harness::read_file(out / named));
  std::vector<std::string> both{"copy.der", named};
  std::sort(both.begin(), both.end());
  // A temporary file in the destination directory would show up in this listing.
  EXPECT_EQ(listing(), both) << "no temporary file stays";

  // "-" as the destination sends the record to standard output instead of to a file.
  auto to_stdout = extract({"--dest", "-", uuid});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, harness::read_file(out / named));
}

TEST_F(Extract, FailuresWriteNothing) {
  const std::string uuid = base::to_string(build.uuid);
  struct Case {
    std::string what;
    std::string build;
    std::string error;
  };
  // An unparsable argument and an unknown uuid are both refused before anything is written.
  std::vector<Case> cases = {
      {"no uuid", "not-a-uuid", "Error: bad uuid\n"},
      {"unknown", base::to_string(base::uuid_v4()), "Error: build not found\n"},
  };
  for (const auto& c : cases) {
    auto r = extract({"--dest", "out.der", c.build});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.error) << c.what;
  }

  auto unwritable = extract({"--dest", "no/such/dir/out.der", uuid});
  EXPECT_EQ(unwritable.status, 1);
  // The write goes to a dot-prefixed temporary file beside the destination, which is why the error
  // names "no/such/dir/.out.der.".
  EXPECT_TRUE(unwritable.err.starts_with("Error: no/such/dir/.out.der.")) << unwritable.err;
  EXPECT_TRUE(unwritable.err.ends_with(": No such file or directory\n")) << unwritable.err;

  const std::string console = store.dir.data + "/" + Store::dir_of(build) + "/console.txt";
  // A line whose time field cannot be parsed ends the extraction with an error.
  harness::write_file(console, "0.500s:a\nsoon:b\n1.250s:c\n");
  auto bad_time = extract({"--dest", "out.der", uuid});
  EXPECT_EQ(bad_time.status, 1);
  EXPECT_EQ(bad_time.err, "Error: console line \"soon:b\" has no valid time\n");

  // Lines without a time field are only warned about.
  harness::write_file(console, "0.500s:a\nno colon here\n:colon first\n");
  auto skipped = extract({"--dest", "skipped.der", uuid});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_NE(skipped.out.find("[WARNING] Unexpected console line \"no colon here\""), std::string::npos) << skipped.out;
  EXPECT_NE(skipped.out.find("[WARNING] console line starting with colon \":colon first\""), std::string::npos);
  auto decoded = vardek::asn::decode_exec(harness::read_file(out / "skipped.der"));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->console, (std::vector<vardek::console_line>{{500'000'000, "a"}}));
  // Removed so that the final listing checks only what the failing runs left behind.
  fs::remove(out / "skipped.der");

  fs::remove(store.dir.data + "/" + store_path("log"));
  auto missing = extract({"--dest", "out.der", uuid});
  EXPECT_EQ(missing.status, 1);
  // A stored file that cannot be read fails the extraction, and the listing after it shows none of
  // the failed runs left a file.
  EXPECT_EQ(missing.err, "Error: error reading file " + store.dir.data + "/" + store_path("log") + "\n");
  EXPECT_EQ(listing(), std::vector<std::string>{});
}

}  // namespace
