// The steps from schema version 12 to 18 on real data directories: what
// each stores, both ways, and that a failing step names its cause and leaves
// the database (and the files it must not touch) as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "migrations/catalogue.hpp"
#include "migrations/steps/m20211105.hpp"
#include "migrations/run.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "records/asn.hpp"
#include "tests/migrations/schema.hpp"
#include "tests/migrations/v12_fixture.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using dbtest::value;
using v12_fixture::uuid_of;

// Finds a step in the catalogue by identifier; an unknown identifier throws, failing the test
// rather than running nothing.
const migrations::Migration& step(const std::string& identifier) {
  for (const migrations::Migration* m : migrations::catalogue::migrations())
    if (m->identifier == identifier) return *m;
  throw std::logic_error("no migration " + identifier);
}

// The forward steps from 12, in order. The sample's user 1 (nologin) has no
// built-in platform: 2021-11-05 is told debian-12.
const std::vector<std::string> forward_steps = {"2021-07-12a", "2021-07-12c", "2021-11-05",
                                                "2022-05-09",  "2023-09-11",  "2023-09-14"};

// The platform step cannot run without a platform for user 1, so it is built with that mapping;
// every other step uses the catalogue's own forward action.
migrations::Action forward_action(const std::string& identifier) {
  if (identifier == "2021-11-05") return migrations::steps::m20211105::migrate_with({{1, "debian-12"}});
  return step(identifier).migrate;
}

// Where the store keeps contents: the hex SHA-256 split after its first two characters, e.g.
// "_artifacts/ab/ab…", matching the layout the 2023-09-14 step is expected to produce.
std::string store_file(const std::string& contents) {
  const std::string hex = base::hex_encode(base::sha256(contents));
  return "_artifacts/" + hex.substr(0, 2) + "/" + hex;
}

class Steps : public ::testing::Test {
 protected:
  // Fills the data directory with the version-12 fixture, the sample unless a case passes its own
  // data.
  void write(const v12_fixture::Data& data = v12_fixture::sample()) { v12_fixture::write(dir.path(), data); }
  // An empty data directory again, for the next case of a table.
  void reset() {
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
  }

  // Each helper opens a fresh connection, so reads always see what a step committed through its
  // own connection.
  std::unique_ptr<sqlite::Connection> open() {
    return value(sqlite::Connection::open(vardek_db::database_path(dir.path()), false));
  }
  std::vector<std::string> rows(const std::string& sql) { return schema_text::rows(*open(), sql); }
  void exec(const std::string& sql) { value(open()->exec_sql(sql)); }
  std::string contents() { return schema_text::contents(*open()); }
  std::int64_t version() { return value(open()->find(vardek_db::get_version)); }
  std::map<std::string, std::string> files() { return schema_text::data_files(dir.path()); }
  std::string path(const std::string& relative) { return dir / relative; }
  std::string build_dir(std::uint32_t n, const std::string& job) { return job + "/" + base::to_string(uuid_of(n)); }

  // Runs the step as its command would: the error text, or "" on success.
  std::string run(const migrations::Action& action) {
    // Runs the step through the same runner as the command, so version bookkeeping and transaction
    // handling are exercised too.
    auto done = migrations::run_action(action, dir.path());
    return done ? "" : model::error_text(done.error().error);
  }
  std::string rollback(const std::string& identifier) { return run(step(identifier).rollback); }

  // Forward from 12 to `version`, every step succeeding.
  void go_to(std::int64_t target) {
    for (const std::string& identifier : forward_steps) {
      // Stops at the first step whose old version has reached the target; steps below it must each
      // succeed. The final version check catches a target that no step sequence reaches.
      if (step(identifier).old_version >= target) break;
      ASSERT_EQ(run(forward_action(identifier)), "") << identifier;
    }
    ASSERT_EQ(version(), target);
  }

  // The step fails with `expected` in its message and leaves the database
  // and every file below the data directory as they were. Gives the message.
  std::string expect_refused(const migrations::Action& action, const std::string& expected) {
    // Snapshots the whole database and every file before the step, so any partial change left
    // behind by a failure shows up as a difference.
    const std::string before = contents();
    const auto files_before = files();
    const std::string error = run(action);
    EXPECT_THAT(error, HasSubstr(expected));
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(files(), files_before);
    return error;
  }

  harness::TempDir dir;
};

// --- 2021-07-12a: one result code ---------------------------------------

struct ResultCase {
  // The version-12 result kind.
  int kind;
  // The version-12 result code; nullopt is stored as NULL.
  std::optional<std::int64_t> code;
  // The version-12 result message.
  std::optional<std::string> msg;
  std::string stored;  // result_code|result_msg at version 13
};

TEST_F(Steps, ResultKindAndCodeBecomeOneCodeAndComeBack) {
  // From the expected values: kind 1 with code 9 becomes 9 × 256 = 2304, kind 2 with code 3
  // becomes 3 × 65536 = 196608, and kind 0 keeps its code.
  const std::vector<ResultCase> cases = {
      {0, 0, std::nullopt, "0|NULL"},
      {0, 2, std::nullopt, "2|NULL"},
      {1, 9, std::nullopt, "2304|NULL"},
      {2, 3, std::nullopt, "196608|NULL"},
      // Stopped 1 and an aborted run share 65536; the message tells them apart.
      {2, 1, std::nullopt, "65536|NULL"},
      {3, std::nullopt, "out of memory", "65536|out of memory"},
  };
  v12_fixture::Data data{.users = {{1, "nologin"}}, .builds = {}};
  std::vector<std::string> stored, old;
  // Each case is its own build with uuid_of(100 + i), so the ORDER BY id rows line up with the
  // cases.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ResultCase& c = cases[i];
    data.builds.push_back({.job = "r", .uuid = uuid_of(100 + static_cast<std::uint32_t>(i)),
                           .result_kind = c.kind, .result_code = c.code, .result_msg = c.msg});
    stored.push_back(c.stored);
  }
  write(data);
  // The version-12 rows are read before migrating, so the rollback must restore kind, code and
  // message exactly.
  old = rows("SELECT result_kind, ifnull(result_code, 'NULL'), ifnull(result_msg, 'NULL') FROM build ORDER BY id");

  ASSERT_EQ(run(forward_action("2021-07-12a")), "");
  EXPECT_EQ(rows("SELECT result_code, ifnull(result_msg, 'NULL') FROM build ORDER BY id"), stored);
  ASSERT_EQ(rollback("2021-07-12a"), "");
  EXPECT_EQ(rows("SELECT result_kind, ifnull(result_code, 'NULL'), ifnull(result_msg, 'NULL') FROM build ORDER BY id"),
            old);
  EXPECT_EQ(version(), 12);
}

TEST_F(Steps, OldResultsWithoutANewCodeStopTheStep) {
  // Cases: kind 0 without a code, kind 3 with a code, and kind 4. None of these has an encoding at
  // version 13, and build 1 beside each is valid, so the refusal comes from the bad row alone.
  const std::vector<std::tuple<int, std::optional<std::int64_t>>> cases = {{0, std::nullopt}, {3, 5}, {4, 0}};
  for (const auto& [kind, code] : cases) {
    SCOPED_TRACE(fmt::format("kind {} code {}", kind, code ? std::to_string(*code) : "NULL"));
    reset();
    write({.users = {{1, "nologin"}},
           .builds = {{.job = "r", .uuid = uuid_of(1)},
                      {.job = "r", .uuid = uuid_of(2), .result_kind = kind, .result_code = code}}});
    EXPECT_EQ(expect_refused(forward_action("2021-07-12a"), "bad encoding"), "bad encoding");
  }
}

TEST_F(Steps, ACodeBeyondStoppedStopsTheBackwardStep) {
  write();
  go_to(13);
  // 70000000 lies above the 65536 × 255 range that kind 2 covers in the forward encoding, so it
  // cannot be split back into kind and code.
  exec("UPDATE build SET result_code = 70000000 WHERE id = 2");
  EXPECT_EQ(expect_refused(step("2021-07-12a").rollback, "bad encoding"), "bad encoding");
}

// --- 2021-07-12c: console and script files -------------------------------

TEST_F(Steps, ConsolesAndScriptsMoveToFilesAndBack) {
  write();
  go_to(13);
  const auto stored = rows("SELECT id, hex(console), script FROM build ORDER BY id");
  const auto files_at_13 = files();

  ASSERT_EQ(run(forward_action("2021-07-12c")), "");
  // Console files list entries oldest first, each as seconds with three decimals, a colon, then
  // the text. For example, 2'000'000'000 becomes "2.000s:x:y", and colons in the text are kept.
  const std::string alpha1 = build_dir(1, "alpha"), alpha2 = build_dir(2, "alpha");
  EXPECT_EQ(harness::read_file(path(alpha1 + "/console.txt")), "0.250s:a\n1.500s:b\n");
  EXPECT_EQ(harness::read_file(path(alpha2 + "/console.txt")), "2.000s:x:y\n");
  EXPECT_EQ(harness::read_file(path(build_dir(4, "beta") + "/console.txt")), "");
  EXPECT_EQ(harness::read_file(path(alpha1 + "/script.txt")), "#!/bin/sh\nmake\n");
  EXPECT_EQ(rows("SELECT console, script FROM build WHERE id = 1"),
            std::vector<std::string>{alpha1 + "/console.txt|" + alpha1 + "/script.txt"});
  // Two files, console and script, for each of the sample's six builds.
  EXPECT_EQ(files().size(), files_at_13.size() + 2 * 6);  // and no temporary files

  ASSERT_EQ(rollback("2021-07-12c"), "");
  EXPECT_EQ(rows("SELECT id, hex(console), script FROM build ORDER BY id"), stored);
  auto console = value(open()->find(sqlite::Find<representation::Bytes, std::int64_t>{
      "SELECT console FROM build WHERE id = ?"}, std::int64_t{2}));
  // The rollback must re-encode the console identically: 2.000s goes back to 2'000'000'000 with
  // its text.
  EXPECT_EQ(vardek::asn::decode_console(console.data).value(),
            (std::vector<vardek::console_line>{{2'000'000'000, "x:y"}}));
  EXPECT_EQ(files(), files_at_13);  // console and script files gone again
}

struct ConsoleCase {
  std::string name;
  std::string der;
  std::string error;  // the whole message, or its beginning when it ends with ": "
};

TEST_F(Steps, ConsolesThatAreNotStrictDerStopTheStep) {
  const std::string good = vardek::asn::console_to_str({{1'000'000, "ok"}});
  const std::vector<ConsoleCase> cases = {
      {"trailing", good + std::string("\x05\x00", 2), "trailing bytes"},
      {"truncated", good.substr(0, good.size() - 1), "parse error: "},
      {"long form length", std::string("\x30\x81\x00", 3), "parse error: "},
      {"not a sequence", "plain text", "parse error: "},
  };
  for (const ConsoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    v12_fixture::Data data = v12_fixture::sample();
    // Only build 2's console is spoilt.
    data.builds[1].console_der = c.der;
    write(data);
    go_to(13);
    // Build 1's files are written before build 2 fails; they go again.
    const std::string error = expect_refused(forward_action("2021-07-12c"), c.error);
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(error, StartsWith(c.error));
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(Steps, ABuildWithoutItsDirectoryStopsTheForwardStep) {
  write();
  go_to(13);
  // Build 6's directory is removed after reaching 13, so the step finds the row but not where its
  // files belong.
  fs::remove_all(path(build_dir(6, "gamma")));
  // The builds before it have their files written by then: they go again.
  expect_refused(forward_action("2021-07-12c"), build_dir(6, "gamma") + " does not exist");
}

// The console file keeps every entry or the step stops: the forward step
// refuses an entry the file could not give back, the backward step a line
// it cannot read (and then deletes nothing).
TEST_F(Steps, ConsoleEntriesComeBackOrStopTheStep) {
  struct Forward {
    std::vector<vardek::console_line> console;  // newest first
    std::string refusal;                        // "" when the entries come back
  };
  const std::vector<Forward> forward = {
      {{{-1'500'000'000, "neg"}, {250'000'000, "a"}}, ""},
      {{{0, ""}, {-1'000'000, "x:y"}}, ""},
      {{{1'000'000'000, "a\n:x"}}, "build id 2: console entry 1 (\"a\\n:x\") cannot be kept in a console file"},
      {{{1'000'000'000, "ok"}, {0, "end\n"}}, "build id 2: console entry 2 (\"end\\n\") cannot be kept in a console file"},
  };
  for (const Forward& c : forward) {
    SCOPED_TRACE(c.refusal);
    reset();
    v12_fixture::Data data = v12_fixture::sample();
    data.builds[1].console = c.console;
    write(data);
    go_to(13);
    if (!c.refusal.empty()) {
      EXPECT_EQ(expect_refused(forward_action("2021-07-12c"), c.refusal), c.refusal);
      continue;
    }
    const auto stored = rows("SELECT id, hex(console) FROM build ORDER BY id");
    ASSERT_EQ(run(forward_action("2021-07-12c")), "");
    ASSERT_EQ(rollback("2021-07-12c"), "");
    EXPECT_EQ(rows("SELECT id, hex(console) FROM build ORDER BY id"), stored);
  }

  // Each text has one line without a valid "<seconds>s:" prefix; the refusal quotes that line.
  const std::vector<std::pair<std::string, std::string>> backward = {
      {"0.000s:start\nsoon:later\n", "\"soon:later\""},
      {"0.000s:a\n:x\n", "\":x\""},
      {"0.000s:a\n\n1.000s:b\n", "console line \"\" has no valid time"},
      {"1.000s\n", "\"1.000s\""},
      {"s:x\n", "\"s:x\""},
  };
  for (const auto& [text, refusal] : backward) {
    SCOPED_TRACE(text);
    reset();
    write();
    go_to(14);
    // Build 3's console file is overwritten after the forward step, so only the backward step sees
    // the bad line.
    harness::write_file(path(build_dir(3, "beta") + "/console.txt"), text);
    const std::string error = expect_refused(step("2021-07-12c").rollback, refusal);
    EXPECT_THAT(error, StartsWith("build id 3, " + build_dir(3, "beta") + "/console.txt: "));
  }
}

// A stored path that climbs out of the data directory stops the step that
// would read, write or move there, naming the row, before any change.
TEST_F(Steps, StoredPathsOutsideTheDataDirectoryStopTheFileSteps) {
  struct Case {
    std::int64_t version;
    std::string spoil;  // {} the path
    migrations::Action action;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {14, "UPDATE build SET console = '{}' WHERE id = 2", step("2021-07-12c").rollback, "build id 2: "},
      {14, "UPDATE build SET script = '{}' WHERE id = 2", step("2021-07-12c").rollback, "build id 2: "},
      {17, "UPDATE build_artifact SET localpath = '{}' WHERE id = 2", forward_action("2023-09-14"),
       "artifact id 2: "},
  };
  // Climbs from alpha back out of the data directory to a sibling named after it: data directory
  // /tmp/d gives /tmp/d-outside.
  const std::string outside = "alpha/../../" + fs::path(dir.path()).filename().string() + "-outside";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoil);
    reset();
    write();
    go_to(c.version);
    // The case text is not a compile-time format string, hence fmt::runtime; {} takes the outside
    // path.
    exec(fmt::format(fmt::runtime(c.spoil), outside));
    EXPECT_EQ(expect_refused(c.action, c.refusal),
              c.refusal + "\"" + outside + "\" is not a path inside the data directory");
  }
}

// --- 2021-11-05: platforms ------------------------------------------------

TEST_F(Steps, AnUploaderWithoutAPlatformStopsTheStepUntilGivenOne) {
  v12_fixture::Data data = v12_fixture::sample();
  // User 4 has neither a built-in platform nor an entry in the mapping, so build 7 is the only
  // build the step cannot place.
  data.users.push_back({4, "someone"});
  data.builds.push_back({.job = "delta", .uuid = uuid_of(7), .script = "x\n", .user = 4});
  write(data);
  go_to(14);

  const std::string error = expect_refused(migrations::steps::m20211105::migrate_with({{1, "debian-12"}}), "build id 7");
  EXPECT_THAT(error, HasSubstr("user id 4"));
  EXPECT_THAT(error, HasSubstr("--platform-of-user"));
  EXPECT_EQ(version(), 14);

  ASSERT_EQ(run(migrations::steps::m20211105::migrate_with({{1, "debian-12"}, {4, "openbsd-7"}})), "");
  // User 7's builds keep the built-in debian-11, and the given mapping covers users 1 and 4.
  EXPECT_EQ(rows("SELECT user, platform FROM build ORDER BY id"),
            (std::vector<std::string>{"7|debian-11", "1|debian-12", "1|debian-12", "1|debian-12", "7|debian-11",
                                      "1|debian-12", "4|openbsd-7"}));

  // A given platform takes over from the built-in one.
  ASSERT_EQ(rollback("2021-11-05"), "");
  ASSERT_EQ(run(migrations::steps::m20211105::migrate_with({{1, "debian-12"}, {4, "openbsd-7"}, {7, "debian-11-arm64"}})), "");
  // Rerun with user 7 in the mapping: the given platform replaces the built-in one for every build
  // of user 7.
  EXPECT_EQ(rows("SELECT DISTINCT platform FROM build WHERE user = 7"), std::vector<std::string>{"debian-11-arm64"});
}

TEST(PlatformOfUser, ReadsIdEqualsPlatform) {
  using Parsed = std::optional<std::pair<std::int64_t, std::string>>;
  // The id must be plain decimal digits without a sign that fit an int64, split at the first '='
  // only, and the platform must not be empty.
  const std::vector<std::pair<std::string, Parsed>> cases = {
      {"1=debian-12", std::pair{std::int64_t{1}, std::string("debian-12")}},
      {"42=a=b", std::pair{std::int64_t{42}, std::string("a=b")}},
      {"1", std::nullopt},
      {"=debian-12", std::nullopt},
      {"x=debian-12", std::nullopt},
      {"1x=debian-12", std::nullopt},
      {"-1=debian-12", std::nullopt},
      {"+1=debian-12", std::nullopt},
      {"99999999999999999999=debian-12", std::nullopt},
      {"1=", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = migrations::steps::m20211105::parse_platform_of_user(text);
    EXPECT_EQ(parsed ? Parsed(*parsed) : std::nullopt, expected) << text;
    if (!parsed) {
      // Every refusal quotes the text it could not read.
      EXPECT_THAT(parsed.error(), HasSubstr(text));
    }
  }
}

// --- 2022-05-09: UUIDs as text ---------------------------------------------

TEST_F(Steps, UuidsBecomeTextAndComeBackByteForByte) {
  write();
  go_to(15);
  const auto raw = rows("SELECT id, typeof(uuid), hex(uuid) FROM build ORDER BY id");
  ASSERT_EQ(run(forward_action("2022-05-09")), "");
  EXPECT_EQ(rows("SELECT uuid FROM build WHERE id = 2"), std::vector<std::string>{base::to_string(uuid_of(2))});
  ASSERT_EQ(rollback("2022-05-09"), "");
  EXPECT_EQ(rows("SELECT id, typeof(uuid), hex(uuid) FROM build ORDER BY id"), raw);
}

TEST_F(Steps, AUuidNotInTheVersionsFormStopsTheStep) {
  write();
  go_to(15);
  const std::string raw = rows("SELECT hex(uuid) FROM build WHERE id = 3").at(0);
  // A value that is not sixteen bytes cannot be a raw UUID.
  exec("UPDATE build SET uuid = 'not sixteen bytes' WHERE id = 3");
  expect_refused(forward_action("2022-05-09"), "failed to decode uuid");
  // The original sixteen bytes, even when typed TEXT, are accepted again, so the forward step can
  // run.
  exec("UPDATE build SET uuid = CAST(x'" + raw + "' AS TEXT) WHERE id = 3");
  ASSERT_EQ(run(forward_action("2022-05-09")), "");
  // The last character 'g' is not hex, so the text cannot be turned back into bytes.
  exec("UPDATE build SET uuid = 'c1000000-0000-4000-8000-00000000000g' WHERE id = 3");
  expect_refused(step("2022-05-09").rollback, "failed to decode uuid");
}

// --- 2023-09-11: index of failed builds -------------------------------------

TEST_F(Steps, FailedBuildIndexFollowsTheVersion) {
  write();
  go_to(16);
  const std::string sql = "SELECT sql FROM sqlite_master WHERE name = 'idx_build_failed'";
  EXPECT_THAT(rows(sql).at(0), HasSubstr("WHERE result_code <> 0"));
  ASSERT_EQ(run(forward_action("2023-09-11")), "");
  EXPECT_THAT(rows(sql).at(0), HasSubstr("WHERE main_binary IS NULL"));
  // Builds 2, 4, 5 and 6 are the ones the new index condition covers in the sample.
  EXPECT_EQ(rows("SELECT id FROM build WHERE main_binary IS NULL ORDER BY id"),
            (std::vector<std::string>{"2", "4", "5", "6"}));
  ASSERT_EQ(rollback("2023-09-11"), "");
  EXPECT_THAT(rows(sql).at(0), HasSubstr("WHERE result_code <> 0"));
}

// --- 2023-09-14: the artifact store ------------------------------------------

TEST_F(Steps, ArtifactsWithOneDigestShareOneStoreFileAndGetCopiesBack) {
  write();
  go_to(17);
  const auto at_17 = files();

  ASSERT_EQ(run(forward_action("2023-09-14")), "");
  std::map<std::string, std::string> stored;
  // Every artifact file outside the store must have been moved, so no /output/ path may remain.
  for (const auto& [name, contents] : files())
    if (name.starts_with("_artifacts/")) {
      stored[name] = contents;
    } else {
      EXPECT_EQ(name.find("/output/"), std::string::npos) << name << " stayed";
    }
  // Three store files: the copy.txt and bin/beta.deb artifacts share the SHARED digest and thus
  // one file.
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{store_file("ALPHA-IMAGE"), "ALPHA-IMAGE"},
                                                        {store_file("# alpha\n"), "# alpha\n"},
                                                        {store_file("SHARED"), "SHARED"}}));

  ASSERT_EQ(rollback("2023-09-14"), "");
  EXPECT_EQ(files(), at_17);
  // Artifact 5's localpath is restored to its place under build 3's output directory.
  EXPECT_EQ(rows("SELECT localpath FROM build_artifact WHERE id = 5"),
            std::vector<std::string>{build_dir(3, "beta") + "/output/copies/copy.txt"});
}

struct BrokenArtifact {
  std::string name;
  std::function<void(const std::string& file)> spoil;
  std::string error;
};

TEST_F(Steps, AStoreStepFailingPartWayLeavesEverythingAndCanRunAgain) {
  const std::vector<BrokenArtifact> cases = {
      {"missing", [](const std::string& file) { fs::remove(file); }, "No such file or directory"},
      {"changed", [](const std::string& file) { harness::write_file(file, "# changed\n"); },
       "do not match the stored SHA-256"},
  };
  for (const BrokenArtifact& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    write();
    go_to(17);
    // The second artifact: the first one is in the store by then, and goes
    // again with the failure.
    const std::string readme = path(build_dir(1, "alpha") + "/output/README.md");
    // Kept so the file can be put back, showing that the refused step can run again once the file
    // fits.
    const std::string original = harness::read_file(readme);
    c.spoil(readme);
    EXPECT_THAT(expect_refused(forward_action("2023-09-14"), c.error), HasSubstr("README.md"));

    harness::write_file(readme, original);
    ASSERT_EQ(run(forward_action("2023-09-14")), "");
    EXPECT_EQ(version(), 18);
    // Three store files plus each of the six builds' console and script files; nothing left from
    // the failed run.
    EXPECT_EQ(files().size(), 3u + 2u * 6u);  // three store files, each build's console and script
  }
}

TEST_F(Steps, AStoreFileAlreadyThereIsTakenWhenItsContentsFit) {
  write();
  go_to(17);
  // A store file already holding the right contents is put in place before the step runs.
  const std::string stored = path(store_file("ALPHA-IMAGE"));
  fs::create_directories(fs::path(stored).parent_path());
  harness::write_file(stored, "ALPHA-IMAGE");
  struct stat before {};
  ASSERT_EQ(::stat(stored.c_str(), &before), 0);
  ASSERT_EQ(run(forward_action("2023-09-14")), "");
  struct stat after {};
  ASSERT_EQ(::stat(stored.c_str(), &after), 0);
  // The same inode means the step took the existing file rather than writing a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(Steps, AStoreFileWithOtherContentsIsReplaced) {
  write();
  go_to(17);
  fs::create_directories(fs::path(path(store_file("SHARED"))).parent_path());
  // Contents that do not match the name's digest are replaced, not trusted.
  harness::write_file(path(store_file("SHARED")), "left over");
  ASSERT_EQ(run(forward_action("2023-09-14")), "");
  EXPECT_EQ(harness::read_file(path(store_file("SHARED"))), "SHARED");
}

TEST_F(Steps, TheBackwardStepRefusesArtifactPathsOutsideTheBuild) {
  // Relative climbs of various depths, and an absolute path.
  const std::vector<std::string> cases = {"../escape.txt", "../../../outside.txt", "bin/../../../../up.txt",
                                          "/tmp/absolute.txt"};
  for (const std::string& filepath : cases) {
    SCOPED_TRACE(filepath);
    reset();
    write();
    go_to(18);
    value(open()->exec(sqlite::Exec<std::string>{"UPDATE build_artifact SET filepath = ? WHERE id = 2"}, filepath));
    expect_refused(step("2023-09-14").rollback, filepath);
    const fs::path output = path(build_dir(1, "alpha") + "/output");
    // Joining an absolute path with / would drop output, so relative_path() checks beneath output
    // as well: "/tmp/absolute.txt" becomes output/tmp/absolute.txt.
    EXPECT_FALSE(fs::exists(output / fs::path(filepath).relative_path())) << "written outside";
    // The normalized join is where a climbing path would have landed, such as
    // output/../escape.txt.
    EXPECT_FALSE(fs::exists((output / filepath).lexically_normal()));
  }
}

TEST_F(Steps, AFailedCopyBackLeavesTheStoreAndNoCopy) {
  write();
  go_to(18);
  // The second artifact: the first one is copied back by then, and goes
  // again with the failure.
  fs::remove(path(store_file("# alpha\n")));
  EXPECT_EQ(expect_refused(step("2023-09-14").rollback, "cp failed"), "cp failed: exited with 1");
}

}  // namespace
