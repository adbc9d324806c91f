// The programs' start-up, the database file they create and refuse, and the
// routes every server answers, all through the real binaries.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "tests/support/harness.hpp"

namespace {

using harness::binary;
using harness::run;

// Runs vardek-db and vardek-web as child processes and checks their exit statuses and output, and
// the SQLite file they create. Db is a small RAII wrapper over that file: it opens an existing
// database read-write, returns one text column per query and runs statements that alter the file.
// Migrate is expected to create the schema once and then refuse a second run without touching the
// file. The web server must refuse a database whose user_version or application_id differ, and
// must refuse bad options. It must also answer its fixed routes over IPv6, and it takes the data
// directory from --datadir before VARDEK_WEB_DATADIR.
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error rather than a new empty database, so a
    // wrong path throws here.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
  }
  ~Db() { sqlite3_close(db); }
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
  // ASSERT_EQ inside a void member returns from this function only, not from the calling test.
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }
};

TEST(Migrate, CreatesTheCurrentSchemaOnce) {
  harness::TempDir dir;
  auto first = run({binary("vardek-db"), "migrate", "--datadir", dir.path()});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string file = dir / "vardek.sqlite3";
  {
    // Scoped so the connection is closed before the file is read whole and before migrate runs
    // again.
    Db db(file);
    auto tables = db.column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()),
              (std::set<std::string>{"job", "tag", "job_tag", "build_artifact", "build", "user", "access_list"}));
    // sql IS NOT NULL leaves out the indexes SQLite makes itself for UNIQUE and PRIMARY KEY
    // constraints, which have no SQL text, so only the schema's own indexes are compared.
    auto indexes = db.column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
    EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()),
              (std::set<std::string>{"idx_build_job_start", "idx_build_failed", "idx_build_input_id",
                                     "idx_build_main_binary", "idx_build_artifact_sha256",
                                     "idx_build_artifact_build"}));
    EXPECT_EQ(db.column("PRAGMA application_id"), std::vector<std::string>{"1234839235"});
    EXPECT_EQ(db.column("PRAGMA user_version"), std::vector<std::string>{"18"});
  }
  // The file's bytes before the second run; comparing them afterwards shows that the refused
  // migrate wrote nothing.
  std::string before = harness::read_file(file);
  auto second = run({binary("vardek-db"), "migrate", "--datadir", dir.path()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err.rfind("Database error: ", 0), 0u) << second.err;
  EXPECT_NE(second.err.find("already exists"), std::string::npos);
  EXPECT_EQ(harness::read_file(file), before);
}

TEST(Migrate, MissingDataDirectoryIsAUsageError) {
  harness::TempDir dir;
  // An absent directory is refused with 124 whether it comes from --datadir or from
  // VARDEK_WEB_DATADIR; an existing one given only in the environment is enough to create the
  // file.
  auto r = run({binary("vardek-db"), "migrate", "--datadir", dir / "absent"});
  EXPECT_EQ(r.status, 124);
  auto env = run({binary("vardek-db"), "migrate"}, {.env = {{"VARDEK_WEB_DATADIR", dir / "absent"}}});
  EXPECT_EQ(env.status, 124);
  auto from_env = run({binary("vardek-db"), "migrate"}, {.env = {{"VARDEK_WEB_DATADIR", dir.path()}}});
  EXPECT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "vardek.sqlite3"));
}

TEST(DbHelp, ManualsAndUnknownCommands) {
  auto bare = run({binary("vardek-db")});
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find("create database and add tables"), std::string::npos);
  auto help = run({binary("vardek-db"), "help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, bare.out);
  auto one = run({binary("vardek-db"), "help", "migrate"});
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.out.find("--datadir"), std::string::npos);
  auto unknown = run({binary("vardek-db"), "help", "nosuch"});
  EXPECT_EQ(unknown.status, 124);
  EXPECT_NE(unknown.err.find("Unknown command: nosuch"), std::string::npos);
}

TEST(WebStartup, RefusesDatabasesOfOtherVersionsOrApplications) {
  struct Case {
    std::string pragma;
    std::string message;
  };
  for (const Case& c : {Case{"PRAGMA user_version = 17", "Wrong database version: 17, expected 18"},
                        Case{"PRAGMA application_id = -1",
                             "Wrong database application id: 4294967295, expected 1234839235"}}) {
    harness::DataDir dir;
    // The Db temporary is destroyed at the end of this statement, closing the file before the
    // server opens it.
    Db(dir.data + "/vardek.sqlite3").exec(c.pragma);
    auto port = std::to_string(harness::free_port());
    auto r = run({binary("vardek-web"), "--port", port, "--datadir", dir.data, "--configdir", dir.config});
    EXPECT_EQ(r.status, 2) << c.pragma;
    EXPECT_EQ(r.err, c.message);  // no newline follows
  }
}

TEST(WebStartup, MissingDatabaseIsAnInternalFailure) {
  harness::TempDir dir;
  auto r = run({binary("vardek-web"), "--port", std::to_string(harness::free_port()), "--datadir", dir.path(),
                "--configdir", dir.path()});
  EXPECT_EQ(r.status, 125);
  EXPECT_NE(r.err.find("Error connecting to database"), std::string::npos) << r.err;
  // Unlike vardek-db migrate, the server is expected to leave no database file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "vardek.sqlite3"));
}

TEST(WebStartup, CommandLineErrors) {
  harness::DataDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : {Case{{"--host", "localhost"}, "Invalid inet-addr: \"localhost\""},
                        Case{{"--influx", "example"}, "Invalid inet-addr: \"example\""},
                        Case{{"--logging-levels", "debug"}, "Can't parse log threshold: debug"},
                        Case{{"--logging-levels", "*:loud"}, "\"loud\": unknown log level"},
                        Case{{"--port", "http"}, ""},
                        Case{{"--configdir", dir.root / "absent"}, ""}}) {
    std::vector<std::string> argv = {binary("vardek-web"), "--datadir", dir.data};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 124) << c.args[0];
    // For the two cases with an empty message this check holds for any stderr, since finding an
    // empty string always succeeds at position 0; those cases test the status alone.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(WebServer, ServesRobotsAndNotFoundOnIpv6) {
  harness::DataDir dir;
  harness::Server server(dir, {}, "::1");
  auto robots = server.get("/robots.txt");
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(robots.body,
            "User-agent: *\nDisallow: /job/*/build/*/f/\nDisallow: /job/*/build/*/main-binary\n"
            "Disallow: /job/*/build/*/script\nDisallow: /job/*/build/*/console\n"
            "Disallow: /job/*/build/*/all.tar.gz\nDisallow: /job/*/build/*/exec\nDisallow: /compare/\n");
  auto missing = server.get("/no/such/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("content-type"), "text/html; charset=utf-8");
  // Routing depends on the method as well: a PUT to a path that answers GET gets 404.
  EXPECT_EQ(server.get("/robots.txt", {.method = "PUT"}).status, 404);
}

TEST(WebStartup, LoggingLevelsAndUnknownSources) {
  harness::DataDir dir;
  // The list mixes a wildcard, a source switched off with '-' and an unknown source; the server is
  // expected to start anyway and only warn about the unknown one in its output.
  harness::Server server(dir, {"--logging-levels", "*:debug,vardek-web.model:-,nosuch:info"});
  EXPECT_EQ(server.get("/robots.txt").status, 200);
  std::string out = server.output();
  EXPECT_NE(out.find("WARNING: nosuch is not a valid log source.\n"), std::string::npos) << out;
}

TEST(WebStartup, DataDirectoryFromTheEnvironment) {
  harness::DataDir dir;
  harness::TempDir empty;
  auto port = std::to_string(harness::free_port());
  // The command line wins over the environment: the empty directory has no
  // database, so only the environment's directory could have started.
  auto r = run({binary("vardek-web"), "--port", port, "--datadir", empty.path(), "--configdir", dir.config},
               {.env = {{"VARDEK_WEB_DATADIR", dir.data}}});
  EXPECT_EQ(r.status, 125);
  // Without --datadir the environment's value is used, and a directory there that does not exist
  // is refused with 124.
  auto bad = run({binary("vardek-web"), "--configdir", dir.config}, {.env = {{"VARDEK_WEB_DATADIR", dir.root / "x"}}});
  EXPECT_EQ(bad.status, 124);
}

}  // namespace
