// vardek-migrations as a program. A data directory of schema version 12 is
// upgraded to 18 (after a backup), vardek-web serves what the steps wrote,
// and the rollbacks bring it back to 12 with every row and file as before.
// Then upgrade's refusals and its stop at the first failing step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "migrations/catalogue.hpp"
#include "tests/migrations/schema.hpp"
#include "tests/migrations/v0_fixture.hpp"
#include "tests/migrations/v12_fixture.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using dbtest::value;
using v12_fixture::uuid_of;

const std::vector<std::string> steps_12_to_18 = {"2021-07-12a", "2021-07-12c", "2021-11-05",
                                                 "2022-05-09",  "2023-09-11",  "2023-09-14"};

// Runs the vardek-migrations binary with `args` after it and returns its exit status, standard
// output and standard error for the tests to check.
harness::Run migrations(std::vector<std::string> args) {
  args.insert(args.begin(), harness::binary("vardek-migrations"));
  return harness::run(args);
}

// Builds the exact line a migrate step prints from the catalogue's own versions, so the expected
// output follows the catalogue; an unknown identifier throws instead of yielding a line no output
// could match.
std::string done_line(const std::string& identifier) {
  for (const migrations::Migration* m : migrations::catalogue::migrations())
    if (m->identifier == identifier)
      return fmt::format("migrate-{} (DB version {} -> {}): done\n", identifier, m->old_version, m->new_version);
  throw std::logic_error("no migration " + identifier);
}

// Each test gets a data directory of its own, so a database left at any version by one test never
// reaches another.
class Migrations : public ::testing::Test {
 protected:
  // The data directory that harness::DataDir made, with its fresh database
  // replaced by one of an older version.
  void replace_database(const std::function<void(const std::string&)>& write) {
    // Removes every file whose name begins with the database file's name, not just the database
    // itself, so nothing that went with the fresh database stays beside the one `write` puts in
    // its place.
    for (const auto& e : fs::directory_iterator(dir.data))
      if (e.path().filename().string().starts_with(vardek_db::database_file)) fs::remove(e.path());
    write(dir.data);
  }
  void write_v12() {
    replace_database([](const std::string& data) { v12_fixture::write(data, v12_fixture::sample()); });
  }

  std::unique_ptr<sqlite::Connection> open(const std::string& file) {
    return value(sqlite::Connection::open(file, false));
  }
  std::unique_ptr<sqlite::Connection> open() { return open(vardek_db::database_path(dir.data)); }
  // Opens a new connection on each call, so the version read is whatever the last program run
  // committed.
  std::int64_t version() { return value(open()->find(vardek_db::get_version)); }

  // Directory order is unspecified, so callers only check the count, check for none, or use the
  // single entry.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.data))
      if (e.path().extension() == ".bak") out.push_back(e.path().filename().string());
    return out;
  }

  harness::DataDir dir;
};

// Snapshots every table row and data file at version 12, upgrades, serves, rolls back and compares
// both snapshots again.
TEST_F(Migrations, UpgradeServeAndRollBackKeepEveryRowAndByte) {
  write_v12();
  const std::string rows_at_12 = schema_text::table_rows(*open());
  const auto files_at_12 = schema_text::data_files(dir.data);

  // --platform-of-user supplies what step 2021-11-05 needs for user 1; without it the upgrade
  // stops there, as the next test shows.
  auto up = migrations({"upgrade", "--yes", "--platform-of-user", "1=debian-12", "--datadir", dir.data});
  ASSERT_EQ(up.status, 0) << up.err;
  std::string expected = "Backup written to " + vardek_db::database_path(dir.data) + ".12.";
  ASSERT_THAT(up.out, StartsWith(expected));
  std::string steps;
  for (const std::string& identifier : steps_12_to_18) steps += done_line(identifier);
  // Everything after the backup line must be exactly one done line per step, in catalogue order,
  // and nothing else.
  EXPECT_EQ(up.out.substr(up.out.find('\n') + 1), steps);
  ASSERT_EQ(backups().size(), 1u);
  // The backup name carries the old version, 12, and a timestamp of eight digits, a T, six digits
  // and a Z.
  EXPECT_TRUE(std::regex_match(backups()[0], std::regex(R"(vardek\.sqlite3\.12\.\d{8}T\d{6}Z\.bak)"))) << backups()[0];
  auto backup = open(dir.data + "/" + backups()[0]);
  EXPECT_EQ(value(backup->find(vardek_db::get_version)), 12);
  EXPECT_EQ(schema_text::table_rows(*backup), rows_at_12);
  // Closes the backup's connection before its file is deleted.
  backup.reset();
  // Deleting the backup leaves the directory with only the files it held at version 12, so the
  // final file comparison can match.
  fs::remove(dir.data + "/" + backups()[0]);

  {
    // The server lives in this block, so it has stopped before the rollbacks touch the database
    // and files it reads.
    harness::Server server(dir);
    const std::string build = "/job/alpha/build/" + base::to_string(uuid_of(1));
    auto job = server.get("/job/alpha");
    EXPECT_EQ(job.status, 200);
    EXPECT_THAT(job.body, HasSubstr(base::to_string(uuid_of(1))));
    auto page = server.get(build);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("bin/alpha.hvt"));
    EXPECT_THAT(page.body, HasSubstr("on debian-11"));
    auto binary = server.get(build + "/f/bin/alpha.hvt");
    EXPECT_EQ(binary.status, 200);
    EXPECT_EQ(binary.body, "ALPHA-IMAGE");
    EXPECT_EQ(server.get("/job/beta/build/" + base::to_string(uuid_of(3)) + "/f/copies/copy.txt").body, "SHARED");
    EXPECT_EQ(server.get(build + "/console").body, "0.250s:a\n1.500s:b\n");
    EXPECT_EQ(server.get(build + "/script").body, "#!/bin/sh\nmake\n");
  }

  // Rolls back in reverse order, 2023-09-14 first; the ASSERT stops at the first rollback that
  // fails, so later ones never run on a half-reverted directory.
  for (auto identifier = steps_12_to_18.rbegin(); identifier != steps_12_to_18.rend(); ++identifier) {
    auto back = migrations({"rollback-" + *identifier, "--datadir", dir.data});
    ASSERT_EQ(back.status, 0) << *identifier << ": " << back.err;
  }
  EXPECT_EQ(version(), 12);
  EXPECT_EQ(schema_text::table_rows(*open()), rows_at_12);
  EXPECT_EQ(schema_text::data_files(dir.data), files_at_12);
}

// Without --platform-of-user the third step fails: the first two stay committed, the error names
// the build, the user and version 14, and running that one step with the mapping lets a second
// upgrade finish the last three.
TEST_F(Migrations, UpgradeStopsAtTheFirstFailingStepAndGoesOnLater) {
  write_v12();
  auto up = migrations({"upgrade", "--no-backup", "--datadir", dir.data});
  EXPECT_EQ(up.status, 2);
  EXPECT_EQ(up.out, done_line("2021-07-12a") + done_line("2021-07-12c"));
  EXPECT_THAT(up.err, StartsWith("Database error: migrate-2021-11-05 (DB version 14 -> 15): build id 2 "));
  EXPECT_THAT(up.err, HasSubstr("user id 1"));
  EXPECT_THAT(up.err, HasSubstr("the database is at version 14"));
  EXPECT_EQ(version(), 14);
  // With --no-backup no .bak file is written, even though steps ran.
  EXPECT_EQ(backups(), std::vector<std::string>{});

  auto one = migrations({"migrate-2021-11-05", "--platform-of-user", "1=debian-12", "--datadir", dir.data});
  ASSERT_EQ(one.status, 0) << one.err;
  auto rest = migrations({"upgrade", "--no-backup", "--datadir", dir.data});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(rest.out, done_line("2022-05-09") + done_line("2023-09-11") + done_line("2023-09-14"));
  EXPECT_EQ(version(), 18);
}

struct Refusal {
  std::string name;
  std::string pragma;  // applied to a database of the current version
  int status;
  std::string text;
};

TEST_F(Migrations, UpgradeLeavesCurrentAndForeignDatabasesAlone) {
  const std::vector<Refusal> cases = {
      {"current", "", 0, "The database is at version 18 already: nothing to do\n"},
      {"newer", "PRAGMA user_version = 19", 2, "Database error: version 19 is newer than this program knows (18)\n"},
      {"another application", "PRAGMA application_id = 42", 2,
       "Database error: application id 42 is not that of a vardek database (1234839235)\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    harness::DataDir fresh;
    auto conn = open(vardek_db::database_path(fresh.data));
    if (!c.pragma.empty()) value(conn->exec_sql(c.pragma));
    // This connection stays open while the program runs, and its contents must read the same
    // afterwards in every case.
    const std::string before = schema_text::contents(*conn);
    auto up = migrations({"upgrade", "--datadir", fresh.data});
    EXPECT_EQ(up.status, c.status);
    EXPECT_EQ(c.status == 0 ? up.out : up.err, c.text);
    EXPECT_EQ(schema_text::contents(*conn), before);
    // No case writes a backup, not even the one that succeeds with nothing to do.
    EXPECT_FALSE(std::ranges::any_of(fs::directory_iterator(fresh.data),
                                     [](const auto& e) { return e.path().extension() == ".bak"; }));
  }
}

// Finds the first step whose migrate documentation carries the destructive marker; with none in
// the catalogue there is nothing to test.
TEST_F(Migrations, UpgradeRefusesADestructiveStepWithoutYesWhenNotAsked) {
  const auto all = migrations::catalogue::migrations();
  const auto destructive = std::ranges::find_if(
      all, [](const migrations::Migration* m) { return m->migrate_doc.find("(NB: destructive!!)") != std::string::npos; });
  if (destructive == all.end()) GTEST_SKIP() << "no destructive step in the catalogue";
  // A version 0 database makes the upgrade start at the first step, so its path reaches the
  // destructive step.
  replace_database([](const std::string& data) { v0_fixture::write(data, v0_fixture::sample()); });
  const std::string before = schema_text::contents(*open());

  auto up = migrations({"upgrade", "--datadir", dir.data});  // standard input is /dev/null
  // The refusal comes before any step or backup: no done lines on standard output, unchanged
  // contents, no .bak file.
  EXPECT_EQ(up.status, 2);
  EXPECT_THAT(up.err, HasSubstr("migrate-" + (*destructive)->identifier));
  EXPECT_THAT(up.err, HasSubstr("--yes"));
  EXPECT_EQ(up.out, "");
  EXPECT_EQ(schema_text::contents(*open()), before);
  EXPECT_EQ(backups(), std::vector<std::string>{});
}

TEST_F(Migrations, MalformedPlatformOfUserValuesAreUsageErrors) {
  write_v12();
  const std::string before = schema_text::contents(*open());
  for (const std::string command : {"migrate-2021-11-05", "upgrade"}) {
    // Each value breaks the user=platform form differently: no '=', a non-numeric user, an empty
    // platform, an empty user.
    for (const std::string value : {"1", "x=debian-12", "1=", "=debian-12"}) {
      SCOPED_TRACE(command + " " + value);
      auto r = migrations({command, "--platform-of-user", value, "--datadir", dir.data});
      // Both the single step and upgrade reject each value with 124 and quote it, and the database
      // and backups are untouched after all eight runs.
      EXPECT_EQ(r.status, 124);
      EXPECT_THAT(r.err, HasSubstr(value));
    }
  }
  EXPECT_EQ(schema_text::contents(*open()), before);
  EXPECT_EQ(backups(), std::vector<std::string>{});
}

}  // namespace
