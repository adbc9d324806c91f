// vardek-db job-remove and vacuum on builds stored by real uploads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/db_store.hpp"

namespace {

using db_store::logged;
using db_store::record;
using db_store::Store;
using db_store::store_path;
namespace fs = std::filesystem;

// True when some element equals line exactly. Used on logged lines, so their order and repeats do
// not matter.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(JobRemove, RemovesBuildsOrphanedFilesRowsTagsAndAccess) {
  Store store;
  // Three builds of web; one shares a file with a build of other, and two
  // share a file with each other only.
  const auto w1 = record("web", 0, 5, "web-1", {{"README.md", "# Web\n"}, {"shared.txt", "with other"}});
  // w2 has an empty binary argument, and its log.txt has the same contents as w3's. That file is
  // shared only between web builds, so removing the job must delete it.
  const auto w2 = record("web", 10, 15, "", {{"log.txt", "web only"}});
  const auto w3 = record("web", 20, 25, "web-3", {{"log.txt", "web only"}, {"notes.txt", "w3"}});
  const auto o1 = record("other", 30, 35, "other-1", {{"copy.txt", "with other"}});
  // All four builds are uploaded and the store is stopped before vardek-db runs against the same
  // data directory.
  for (const auto* e : {&w1, &w2, &w3, &o1}) store.upload(*e);
  store.stop();
  // rita gets access to both jobs, so removing web must leave exactly one access_list row: the one
  // for other.
  ASSERT_EQ(store.tool({"user-add", "--scrypt-n", "1024", "rita"}, {.input = "pw\n"}).status, 0);
  ASSERT_EQ(store.tool({"access-add", "rita", "web"}).status, 0);
  ASSERT_EQ(store.tool({"access-add", "rita", "other"}).status, 0);
  // The job must have tag rows beforehand; otherwise the zero job_tag count after removal would
  // prove nothing.
  ASSERT_GT(store.count("SELECT count(*) FROM job_tag jt JOIN job j ON j.id = jt.job WHERE j.name = 'web'"), 0);
  // A build directory already deleted by hand.
  fs::remove_all(store.dir.data + "/" + Store::dir_of(w2));

  // -v puts the log lines on standard output. The already-missing directory of w2 must not produce
  // a WARNING.
  auto r = store.tool({"job-remove", "-v", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(logged(r.out, "WARNING"), std::vector<std::string>{}) << r.out;

  EXPECT_EQ(store.texts("SELECT name FROM job"), std::vector<std::string>{"other"});
  EXPECT_EQ(store.uuids(), std::set<std::string>{base::to_string(o1.uuid)});
  EXPECT_EQ(store.count("SELECT count(*) FROM build_artifact"), 2);  // o1's binary and copy.txt
  EXPECT_EQ(store.count("SELECT count(*) FROM access_list"), 1);
  EXPECT_EQ(store.count("SELECT count(*) FROM job_tag"), 0);
  for (const auto* e : {&w1, &w2, &w3}) EXPECT_FALSE(store.exists(Store::dir_of(*e))) << Store::dir_of(*e);
  // The job's own directory stays, emptied of every build directory.
  EXPECT_TRUE(fs::is_directory(store.dir.data + "/web"));
  EXPECT_TRUE(fs::is_empty(store.dir.data + "/web"));
  // Contents used only by web builds leave the content store. "with other" stays because o1's
  // copy.txt holds the same contents, which are read back below.
  for (const char* gone : {"web-1", "web-3", "web only", "w3"}) EXPECT_FALSE(store.exists(store_path(gone))) << gone;
  EXPECT_EQ(harness::read_file(store.dir.data + "/" + store_path("with other")), "with other");
  EXPECT_TRUE(store.exists(store_path("other-1")));
  EXPECT_TRUE(store.exists(Store::dir_of(o1) + "/console.txt"));

  // Once gone, the job is only reported.
  auto again = store.tool({"job-remove", "-v", "web"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(logged(again.out, "INFO"),
            std::vector<std::string>{"Job \"web\" doesn't exist or has already been removed."});
  // A name with a double quote, never created, is also no error. Without -v it prints nothing at
  // all.
  auto quiet = store.tool({"job-remove", "a\"b"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST(JobRemove, ADatabaseFailureKeepsRowsAndFiles) {
  Store store;
  const auto b1 = record("web", 0, 5, "web-1");
  const auto b2 = record("web", 10, 15, "web-2");
  store.upload(b1);
  store.upload(b2);
  store.stop();
  // The trigger is created after the uploads, so only the removal hits it. Any deletion from job
  // then aborts the whole transaction.
  store.sql("CREATE TRIGGER no_job_removal BEFORE DELETE ON job BEGIN SELECT RAISE(ABORT, 'job is pinned'); END");

  auto r = store.tool({"job-remove", "web"});
  EXPECT_EQ(r.status, 1);
  // The rollback is announced as a WARNING on standard output. The database message goes to
  // standard error, with status 1.
  EXPECT_EQ(logged(r.out, "WARNING"), std::vector<std::string>{"Error: rolling back..."});
  EXPECT_TRUE(r.err.starts_with("Database error: ")) << r.err;
  EXPECT_NE(r.err.find("job is pinned"), std::string::npos) << r.err;
  // Both builds, both artifact rows and the job row are still there, so every deletion in the
  // transaction was undone.
  EXPECT_EQ(store.uuids().size(), 2u);
  EXPECT_EQ(store.count("SELECT count(*) FROM build_artifact"), 2);
  EXPECT_EQ(store.texts("SELECT name FROM job"), std::vector<std::string>{"web"});
  // Files go only once the rows' removal has committed: no row names a missing file.
  EXPECT_TRUE(store.exists(Store::dir_of(b1)));
  EXPECT_TRUE(store.exists(store_path("web-1")));
}

TEST(JobRemove, WaitsForAnotherWriterAndDeletesFilesAfterItsCommit) {
  Store store;
  const auto b1 = record("web", 0, 5, "web-1");
  store.upload(b1);
  store.stop();
  // Another process holds the write lock for a while, as an upload would.
  store.sql("BEGIN IMMEDIATE");
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    store.sql("COMMIT");
  });
  // Blocks until the tool exits. Status 0 shows it got through once the lock was released, rather
  // than failing on the busy database.
  auto r = store.tool({"job-remove", "web"});
  // Joined before the checks, so the lock holder has finished its COMMIT.
  holder.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(store.uuids().empty());
  EXPECT_FALSE(store.exists(Store::dir_of(b1)));
  EXPECT_FALSE(store.exists(store_path("web-1")));
}

// One build of a vacuum scenario: minutes of start and finish, a main binary
// or not, and its platform.
struct Planned {
  // Names the build in the case table and in the contents of its log file.
  std::string label;
  int start;
  int finish;
  // Decides whether the build is given binary contents; see the record call below.
  bool successful;
  // Only the platform cases change this.
  std::string platform = "debian-12";
};

struct VacuumCase {
  std::string what;
  std::vector<Planned> builds;
  std::vector<std::string> args;  // after "vacuum"
  // Labels of the builds expected to survive the run.
  std::set<std::string> kept;
  std::string info;  // an expected info line, when not empty
};

TEST(Vacuum, RetentionRules) {
  // Each build finishes before the next one starts unless a case says so.
  auto series = [](std::vector<std::pair<std::string, bool>> newest_first) {
    std::vector<Planned> plan;
    // start counts down from size × 10, so the first, newest entry gets the highest start. With
    // five labels: b5 runs 40–45, b4 30–35, down to b1 at 0–5.
    int start = static_cast<int>(newest_first.size()) * 10;
    for (auto& [label, ok] : newest_first) {
      start -= 10;
      plan.push_back({label, start, start + 5, ok});
    }
    return plan;
  };
  // The timestamps show that minute 0 is 2024-01-01T00:00:00Z. except-latest 2 on five builds
  // keeps b5 and b4, whether they succeeded or not. In the alternating series, S1 starts at 40 and
  // S2 at 20; the rule with 1 keeps everything down to S2 and drops F3 and S3. In the three-build
  // series b2 finishes at 00:15, so a cut-off equal to that removes b2 and b1. One picosecond
  // earlier keeps b2.
  const std::vector<VacuumCase> cases = {
      {"except-latest keeps the newest starts", series({{"b5", true}, {"b4", false}, {"b3", true}, {"b2", true}, {"b1", false}}),
       {"except-latest", "2"}, {"b5", "b4"}, ""},
      {"except-latest with too few builds", series({{"b2", true}, {"b1", false}}), {"except-latest", "2"}, {"b2", "b1"},
       "Job job has fewer than 2 builds; not removing any builds"},
      {"except-latest-successful keeps what is newer than the second newest success",
       series({{"F1", false}, {"S1", true}, {"F2", false}, {"S2", true}, {"F3", false}, {"S3", true}}),
       {"except-latest-successful", "1"}, {"F1", "S1", "F2", "S2"}, ""},
      {"except-latest-successful with a single success", series({{"F1", false}, {"S1", true}}),
       {"except-latest-successful", "1"}, {"F1", "S1"},
       "Job job has fewer than 1 successful builds; not removing any builds"},
      // A long build kept as the second newest success must not take the newer
      // successful build that finished before it.
      {"except-latest-successful with overlapping builds",
       {{"long", 0, 100, true}, {"quick", 10, 20, true}, {"old", -20, -10, true}, {"oldfail", -30, -25, false}},
       {"except-latest-successful", "1"}, {"long", "quick"}, ""},
      {"older-than a cut-off equal to a finish time", series({{"b3", true}, {"b2", true}, {"b1", true}}),
       {"older-than", "2024-01-01T00:15:00Z"}, {"b3"}, ""},
      {"older-than one picosecond earlier", series({{"b3", true}, {"b2", true}, {"b1", true}}),
       {"older-than", "2024-01-01T00:14:59.999999999999Z"}, {"b3", "b2"}, ""},
      {"older-than before every build", series({{"b2", true}, {"b1", true}}), {"older-than", "2023-12-31T23:00:00+00:00"},
       {"b2", "b1"}, "Job job has no builds older than 2023-12-31T23:00:00-00:00; not removing any builds"},
      {"a platform the job never built on", series({{"b3", true}, {"b2", true}, {"b1", true}}),
       {"except-latest", "--platform", "freebsd-14", "1"}, {"b3", "b2", "b1"},
       "Job job has fewer than 1 builds; not removing any builds"},
      {"a platform sees only its builds",
       {{"x3", 20, 25, true, "freebsd-14"}, {"d2", 10, 15, true}, {"x1", 0, 5, false, "freebsd-14"}, {"d1", -10, -5, true}},
       {"except-latest", "1", "--platform", "freebsd-14"}, {"x3", "d2", "d1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new Store, so no build survives from an earlier case.
    Store store;
    std::map<std::string, vardek::exec> uploaded;
    for (const auto& s : c.builds) {
      // Only successful builds get binary contents, "binary <label>". Each build's log.txt holds
      // "log <label>", unique to that build, so its stored file should vanish exactly when the
      // build does.
      auto e = record("job", s.start, s.finish, s.successful ? "binary " + s.label : "", {{"log.txt", "log " + s.label}},
                      s.platform);
      store.upload(e);
      uploaded.emplace(s.label, std::move(e));
    }
    store.stop();
    std::vector<std::string> args{"vacuum"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // -v is appended last, after the rule's value.
    args.push_back("-v");
    auto r = store.tool(args);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(logged(r.out, "WARNING"), std::vector<std::string>{});
    if (!c.info.empty()) {
      EXPECT_TRUE(has_line(logged(r.out, "INFO"), c.info)) << r.out;
    }

    std::set<std::string> kept;
    for (const auto& [label, e] : uploaded) {
      // The expected set is taken from the build rows left in the database. The build's directory
      // and its log file must exist exactly when its row does, in both directions.
      const bool stays = store.uuids().contains(base::to_string(e.uuid));
      if (stays) kept.insert(label);
      EXPECT_EQ(store.exists(Store::dir_of(e)), stays) << label;
      EXPECT_EQ(store.exists(store_path("log " + label)), stays) << label;
    }
    EXPECT_EQ(kept, c.kept);
    // No artifact row may point to a build that was removed.
    EXPECT_EQ(store.count("SELECT count(*) FROM build_artifact a LEFT JOIN build b ON b.id = a.build WHERE b.id IS NULL"),
              0);
    EXPECT_EQ(store.texts("SELECT name FROM job"), std::vector<std::string>{"job"}) << "vacuum never removes a job";
  }
}

TEST(Vacuum, RemovesTheDiffoscopeReportsOfRemovedContentsAfterItsCommits) {
  Store store;
  const auto old_build = record("job", 0, 5, "binary old");
  const auto mid_build = record("job", 10, 15, "binary mid");
  const auto new_build = record("job", 20, 25, "binary new");
  for (const auto* e : {&old_build, &mid_build, &new_build}) store.upload(*e);
  store.stop();
  // Report names are built from the hex SHA-256 of the binary contents, joined by "-".
  const auto hex = [](const std::string& contents) { return base::hex_encode(db_store::sha256(contents)); };
  const std::string dir = store.dir.data + "/_cache/diffoscope";
  fs::create_directories(dir);
  const std::string kept = hex("binary mid") + "-" + hex("binary new") + ".html";
  // A temporary file of a running server is no report: it stays.
  const std::vector<std::string> stay{kept, "." + hex("binary old") + "-" + hex("binary new") + "-a1b2c3"};
  const std::vector<std::string> go{hex("binary old") + "-" + hex("binary new") + ".html",
                                    hex("binary new") + "-" + hex("binary old") + ".failed"};
  for (const auto* names : {&stay, &go})
    for (const auto& name : *names) harness::write_file(dir + "/" + name, "report");

  // except-latest 2 removes only old_build. Reports naming its binary go, in either order and with
  // either suffix. The report between mid and new stays.
  auto r = store.tool({"vacuum", "except-latest", "2", "-v"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  for (const auto& name : stay) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
  for (const auto& name : go) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  // The count of 2 matches the two names in go; the dot-prefixed temporary file is not counted.
  EXPECT_TRUE(has_line(logged(r.out, "INFO"), "Removed 2 diffoscope report(s) of removed artifacts")) << r.out;
}

TEST(Vacuum, JobsAreTakenInReverseAndUnknownNamesReportedTogether) {
  Store store;
  const auto a_old = record("a", 0, 5, "a-1");
  const auto a_new = record("a", 10, 15, "a-2");
  const auto b_old = record("b", 0, 5, "b-1");
  const auto b_new = record("b", 10, 15, "b-2");
  for (const auto* e : {&a_old, &a_new, &b_old, &b_new}) store.upload(*e);
  store.stop();
  const auto everything = store.uuids();

  // x and y do not exist. They are listed in the reverse of the order given ("y, x"), with status
  // 1, and nothing is removed.
  auto unknown = store.tool({"vacuum", "except-latest", "--job", "a", "--job", "x", "--job", "y", "1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: Unknown job(s): y, x\n");
  EXPECT_EQ(store.uuids(), everything) << "nothing is removed";

  // A name given twice is processed twice.
  auto order = store.tool({"vacuum", "except-latest", "-v", "--job", "a", "--job", "b", "--job", "b", "5"});
  // Jobs run last-given first: b, b, a. Since 5 is more than any job's build count, no build is
  // removed.
  EXPECT_EQ(order.status, 0) << order.err;
  EXPECT_EQ(logged(order.out, "INFO"), (std::vector<std::string>{
                                           "Job b has fewer than 5 builds; not removing any builds",
                                           "Job b has fewer than 5 builds; not removing any builds",
                                           "Job a has fewer than 5 builds; not removing any builds",
                                       }));

  // Only a's older build goes; b is left untouched.
  auto only_a = store.tool({"vacuum", "except-latest", "--job", "a", "1"});
  EXPECT_EQ(only_a.status, 0) << only_a.err;
  auto expected = everything;
  expected.erase(base::to_string(a_old.uuid));
  EXPECT_EQ(store.uuids(), expected);
}

TEST(Vacuum, WithoutJobsEveryJobIsVacuumedAndSharedFilesSurvive) {
  Store store;
  // Plain uploads set no section or synopsis tag.
  const auto a1 = record("a", 0, 5, "a-1", {{"shared.txt", "everywhere"}});
  const auto a2 = record("a", 10, 15, "a-2");
  const auto b1 = record("b", 0, 5, "b-1");
  const auto b2 = record("b", 10, 15, "b-2", {{"also.txt", "everywhere"}});
  const auto c1 = record("c", 0, 5, "c-1");
  for (const auto* e : {&a1, &a2, &b1, &b2, &c1}) store.upload(*e);
  store.stop();
  // Checked before the vacuum runs, so the tag tables hold nothing the removal could depend on.
  ASSERT_EQ(store.count("SELECT count(*) FROM tag WHERE tag IN ('section', 'synopsis')"), 0);

  // The cut-off, 00:05, equals the finish of a1, b1 and c1, so each of them is removed, including
  // c's only build. Job c itself remains.
  auto r = store.tool({"vacuum", "older-than", "2024-01-01T00:05:00Z"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store.uuids(), (std::set<std::string>{base::to_string(a2.uuid), base::to_string(b2.uuid)}));
  EXPECT_EQ(store.texts("SELECT name FROM job ORDER BY name"), (std::vector<std::string>{"a", "b", "c"}));
  // "everywhere" stays because b2's also.txt has the same contents, and b2 is kept.
  EXPECT_TRUE(store.exists(store_path("everywhere")));
  for (const char* gone : {"a-1", "b-1", "c-1"}) EXPECT_FALSE(store.exists(store_path(gone))) << gone;
}

TEST(Vacuum, AFailureStopsTheRunAndKeepsWhatWasRemoved) {
  Store store;
  std::vector<vardek::exec> newest_first;
  // i runs from 5 down to 0, so newest_first[0] starts at 50. The pinned build, newest_first[3],
  // starts at 20.
  for (int i = 5; i >= 0; --i) newest_first.push_back(record("job", i * 10, i * 10 + 5, "bin " + std::to_string(i)));
  for (const auto& e : newest_first) store.upload(e);
  store.stop();
  store.sql("CREATE TRIGGER pinned BEFORE DELETE ON build WHEN OLD.uuid = '" + base::to_string(newest_first[3].uuid) +
            "' BEGIN SELECT RAISE(ABORT, 'build is pinned'); END");

  // The cut-off is after every build, so all six qualify. The result shows builds are removed
  // newest first, each in its own commit. The three newer than the pinned build are gone; the
  // pinned one and the two older builds stay.
  auto r = store.tool({"vacuum", "older-than", "2100-01-01T00:00:00Z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Database error: ")) << r.err;
  EXPECT_NE(r.err.find("build is pinned"), std::string::npos) << r.err;
  EXPECT_EQ(logged(r.out, "WARNING"), std::vector<std::string>{}) << "a vacuum rollback is not announced";
  std::set<std::string> rest;
  for (std::size_t i = 3; i < 6; ++i) rest.insert(base::to_string(newest_first[i].uuid));
  EXPECT_EQ(store.uuids(), rest);
  // Three artifact rows remain, one binary for each remaining build.
  EXPECT_EQ(store.count("SELECT count(*) FROM build_artifact"), 3);
  // The failing build keeps its files with its rows; the removed ones lost theirs.
  for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE(store.exists(Store::dir_of(newest_first[i]))) << i;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(store.exists(Store::dir_of(newest_first[i]))) << i;
}

TEST(Vacuum, ValuesAreCheckedWhileParsing) {
  // Values rejected while parsing give 124. Values that parse reach the database, where an unknown
  // job gives 1.
  harness::DataDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"except-latest", "0"}, 124, "must be positive integer"},
      {{"except-latest", "-3"}, 124, "must be positive integer"},
      {{"except-latest-successful", "0"}, 124, "must be positive integer"},
      {{"except-latest", "two"}, 124, "\"two\" is not a decimal integer"},
      {{"except-latest", "1.5"}, 124, "\"1.5\" is not a decimal integer"},
      {{"older-than", "2024-01-01T00:00:00+02:00"}, 124,
       "OLDER-THAN: \"2024-01-01T00:00:00+02:00\" is at the offset +02:00 from UTC: only UTC is allowed"},
      {{"older-than", "2024-01-01"}, 124,
       "OLDER-THAN: \"2024-01-01\" is not a date-time in UTC as RFC 3339 writes it, YYYY-MM-DDThh:mm:ssZ"},
      {{"older-than", "yesterday"}, 124, "OLDER-THAN: \"yesterday\" is not a date-time in UTC"},
      {{"except-latest"}, 124, "LATEST-N"},
      {{"except-latest", "3"}, 0, ""},
      {{"except-latest", "--job", "a", "3"}, 1, "Unknown job(s): a"},
      {{"older-than", "2024-01-01T00:00:00Z"}, 0, ""},
      {{"older-than", "2024-01-01T00:00:00+00:00"}, 0, ""},
      {{"older-than", "2024-01-01T00:00:00-00:00"}, 0, ""},
  };
  for (const auto& c : cases) {
    // Calls harness::run directly, so neither variable is cleared. --datadir is placed after the
    // rule's arguments.
    std::vector<std::string> argv{harness::binary("vardek-db"), "vacuum"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--datadir", dir.data});
    auto r = harness::run(argv);
    // The label uses the first and last arguments; for {"except-latest"} both are the same word.
    const std::string what = c.args.front() + " " + c.args.back();
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    // An empty message matches any standard error, because find("") returns 0.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
  }
}

}  // namespace
