// vardek-migrations through the real program: the manual and its command
// list, help topics, and how a command reports a missing database, a
// database at another version and a failing step.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/migrations/v0_fixture.hpp"
#include "tests/support/harness.hpp"

namespace {

using harness::binary;

// Builds the command line from the program's path followed by args. Unless the caller passes
// VARDEK_WEB_DATADIR itself, that variable is unset for the child. A run then sees a data
// directory only through -d or the environment the test hands in, not one inherited from the
// shell.
harness::Run tool(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv{binary("vardek-migrations")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> unset;
  if (!env.contains("VARDEK_WEB_DATADIR")) unset.push_back("VARDEK_WEB_DATADIR");
  return harness::run(argv, {.env = std::move(env), .unset_env = std::move(unset)});
}

// True when part occurs anywhere in text. The manual checks use it so that surrounding layout does
// not matter.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MigrationsCommandLine, ManualListsTheCommandsByDateWithTheirVersions) {
  // With no arguments the program prints its manual and exits 0. The next line expects "help"
  // alone to print exactly the same text.
  auto top = tool({});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(tool({"help"}).out, top.out);
  // Each migration's forward command, then its backward one, by date.
  std::size_t last = 0;
  for (const char* line : {"  migrate-2021-01-26 ", "  rollback-2021-01-26 ", "  migrate-2021-02-02 ",
                           "  rollback-2021-02-02 "}) {
    std::size_t at = top.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << top.out;
    EXPECT_GT(at, last) << line;
    last = at;
  }
  EXPECT_TRUE(has(top.out, "add column main_binary to build (DB version 0 -> 1)")) << top.out;
  EXPECT_TRUE(has(top.out, "remove column main_binary from build (DB version 1 -> 0)")) << top.out;
  // "1 -> 1" shows that the index step needs version 1 and leaves it there, unlike the column
  // step, which moves between 0 and 1.
  EXPECT_TRUE(has(top.out, "add index job_build_idx on build (DB version 1 -> 1)")) << top.out;

  auto one = tool({"help", "migrate-2021-01-26"});
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(has(one.out, "vardek-migrations migrate-2021-01-26 [OPTIONS]")) << one.out;
  EXPECT_TRUE(has(one.out, "data directory containing vardek.sqlite3 and data files")) << one.out;

  // An unknown migration name is a command-line error: status 124, with the error text followed by
  // the usage on standard error.
  auto unknown = tool({"help", "migrate-1999-01-01"});
  EXPECT_EQ(unknown.status, 124);
  EXPECT_TRUE(unknown.err.starts_with("vardek-migrations: Unknown migration: migrate-1999-01-01\nUsage: "))
      << unknown.err;
}

// Each test gets a fresh temporary directory holding the version-0 sample written by the
// constructor. database() is the vardek.sqlite3 file inside it.
class MigrationsOnDisk : public ::testing::Test {
 protected:
  MigrationsOnDisk() { v0_fixture::write(dir.path(), v0_fixture::sample()); }
  std::string database() const { return dir / "vardek.sqlite3"; }
  harness::TempDir dir;
};

TEST_F(MigrationsOnDisk, FailuresAreReportedWithTheirStatusAndChangeNothing) {
  // Byte snapshot of the database, compared at the end to show that no failing command wrote to
  // it.
  const std::string before = harness::read_file(database());
  harness::TempDir empty;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  // Statuses as the cases pin them: 1 when the directory holds no database, 124 when --datadir is
  // no directory, and 2 when the database is at a version other than the step needs.
  const std::vector<Case> cases = {
      {"no database file", {"migrate-2021-01-26", "-d", empty.path()}, 1, "Database error: "},
      {"not a directory", {"migrate-2021-01-26", "-d", empty / "missing"}, 124,
       "vardek-migrations: --datadir: no '" + (empty / "missing") + "' directory\n"},
      {"a step for another version", {"migrate-2021-02-02", "-d", dir.path()}, 2,
       "Database error: wrong version { application_id: 0, user_version: 0 }\n"},
      {"a backward step at version 0", {"rollback-2021-01-26", "-d", dir.path()}, 2,
       "Database error: wrong version { application_id: 0, user_version: 0 }\n"},
  };
  for (const Case& c : cases) {
    auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.what << "\n" << r.err;
  }
  // The run against the empty directory must not leave a new database file behind.
  EXPECT_FALSE(std::filesystem::exists(empty / "vardek.sqlite3"));
  EXPECT_EQ(harness::read_file(database()), before);
}

TEST_F(MigrationsOnDisk, AnIndexStepRunsOnceAndItsRollbackAnyNumberOfTimes) {
  // The data directory may come from the environment.
  ASSERT_EQ(tool({"migrate-2021-01-26"}, {{"VARDEK_WEB_DATADIR", dir.path()}}).status, 0);
  // The first step brought the database to version 1, so the index step can run. The snapshot that
  // follows is taken with the index in place.
  ASSERT_EQ(tool({"migrate-2021-02-02", "-d", dir.path()}).status, 0);
  const std::string at_one = harness::read_file(database());
  // A second run fails with status 2 because the index exists. The database bytes must match the
  // snapshot.
  auto again = tool({"migrate-2021-02-02", "-d", dir.path()});
  EXPECT_EQ(again.status, 2);
  EXPECT_TRUE(has(again.err, "index job_build_idx already exists")) << again.err;
  EXPECT_EQ(harness::read_file(database()), at_one);
  // Both rollbacks exit 0, so dropping the index does not require it to exist.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tool({"rollback-2021-02-02", "-d", dir.path()}).status, 0);
  // Debug logging shows the framework's steps on standard output.
  auto verbose = tool({"rollback-2021-01-26", "-vv", "-d", dir.path()});
  // This rollback undoes the column step and brings the database back to version 0.
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  for (const char* line : {"Connecting to database...", "Connected!", "Started database transaction",
                           "Committing database transaction"})
    EXPECT_TRUE(has(verbose.out, line)) << line << "\n" << verbose.out;
}

}  // namespace
