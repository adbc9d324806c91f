// The steps from version 0 to 12 one at a time, in-process, for what the
// chain test does not show: the values the steps compute (main binaries,
// sizes, relative paths, tags, input ids), their log lines, and how they
// fail (wrong versions, missing files, paths outside the data directory,
// unparsable opam switches), leaving the database as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "migrations/catalogue.hpp"
#include "migrations/run.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "tests/migrations/v0_fixture.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Rows = std::vector<std::string>;

// Looks the step up by identifier in the catalogue and throws on an unknown one, so a mistyped id
// fails the test instead of silently running nothing.
const migrations::Migration& step(const std::string& id) {
  for (const migrations::Migration* m : migrations::catalogue::migrations())
    if (m->identifier == id) return *m;
  throw std::runtime_error("no migration " + id);
}

// The doubled braces are fmt's escape, so for version 1 this yields "wrong version {
// application_id: 1234839235, user_version: 1 }".
std::string wrong_version(std::int64_t version) {
  return fmt::format("wrong version {{ application_id: 1234839235, user_version: {} }}", version);
}

// A data directory of the first schema, written by v0_fixture, and the
// steps run on it the way the tool runs them.
class Data {
 public:
  // The fixture database and its artifact files are written into the temporary directory as soon
  // as the object is built.
  explicit Data(const std::vector<v0_fixture::Build>& builds = v0_fixture::sample()) {
    v0_fixture::write(dir.path(), builds);
  }

  const std::string& path() const { return dir.path(); }

  // Every migration before `id`, in catalogue order.
  void forward_to(const std::string& id) {
    // When id is missing, every migration has already run by the time this throws.
    for (const migrations::Migration* m : migrations::catalogue::migrations()) {
      if (m->identifier == id) return;
      must(m->migrate, "migrate-" + m->identifier);
    }
    throw std::runtime_error("no migration " + id);
  }
  // A step that fails throws with "migrate-<id>: <error>" or "rollback-<id>: <error>", so a test
  // expecting success stops at the call.
  void migrate(const std::string& id) { must(step(id).migrate, "migrate-" + id); }
  void rollback(const std::string& id) { must(step(id).rollback, "rollback-" + id); }

  // The error text of a step that must fail; it always fails with status 2.
  std::string failure(const migrations::Action& action, const std::string& datadir = {}) {
    // An empty datadir means the fixture's own directory. A caller can pass another spelling of
    // it, such as one with a trailing slash.
    auto done = migrations::run_action(action, datadir.empty() ? dir.path() : datadir);
    // A success is returned as text instead of being thrown, so EXPECT_EQ on the result shows a
    // readable mismatch.
    if (done) return "<succeeded>";
    EXPECT_EQ(done.error().status, migrations::exit_step);
    return model::error_text(done.error().error);
  }

  // One line per row, columns as text joined by "|", NULL as "NULL".
  Rows rows(const std::string& sql) {
    // Every query opens its own connection, which closes when conn goes out of scope, so no
    // connection stays open while run_action works on the file.
    auto conn = open();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn->handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(conn->handle()));
    Rows out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The format matches schema_text::rows: columns joined by "|", and NULL spelled out.
        line += (i ? "|" : "") + (text ? std::string(text, sqlite3_column_bytes(stmt, i)) : "NULL");
      }
      out.push_back(line);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    // Throws unless the query returns exactly one row, so a wrong WHERE clause cannot slip through
    // as an empty string.
    if (r.size() != 1) throw std::runtime_error(sql + ": not one row");
    return r.front();
  }
  void exec(const std::string& sql) {
    auto conn = open();
    if (auto r = conn->exec_sql(sql); !r) throw std::runtime_error(sqlite::describe(r.error()));
  }

  std::string version() { return one("PRAGMA user_version"); }
  // Everything a failed step must leave as it was: the schema and the version.
  Rows schema() {
    // The schema is ordered by name and the version is appended, so a failed step that changed
    // either one shows up as a difference.
    Rows out = rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    out.push_back("version " + version());
    return out;
  }
  // The table name is spliced into the SQL text as given.
  Rows columns(const std::string& table) { return rows("SELECT name FROM pragma_table_info('" + table + "')"); }
  Rows tables() { return rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"); }

 private:
  std::unique_ptr<sqlite::Connection> open() {
    auto conn = sqlite::Connection::open(vardek_db::database_path(dir.path()), false);
    if (!conn) throw std::runtime_error(sqlite::describe(conn.error()));
    return std::move(*conn);
  }
  void must(const migrations::Action& action, const std::string& what) {
    auto done = migrations::run_action(action, dir.path());
    if (!done) throw std::runtime_error(what + ": " + model::error_text(done.error().error));
  }

  // The temporary directory holds both the database and the artifact files. Its path stays fixed
  // for the object's lifetime, which the absolute localpaths written by the fixture rely on.
  harness::TempDir dir;
};

// A build of the first schema; uuids are given by numbered().
v0_fixture::Build build(const std::string& job, std::int64_t day, std::vector<v0_fixture::File> artifacts,
                        int kind = 0, std::optional<std::int64_t> code = 0) {
  // Defaults give result kind 0 and code 0, which the tests below treat as a successful build.
  // Kinds 1 to 3, or a non-zero code, mark failures.
  v0_fixture::Build b;
  b.job = job;
  b.start_day = day;
  b.result_kind = kind;
  b.result_code = code;
  // Only kind 3 carries a message.
  if (kind == 3) b.result_msg = "aborted";
  b.console = {{1'000'000'000, "done"}};
  b.script = "make\n";
  b.artifacts = std::move(artifacts);
  return b;
}

// Each uuid gets the version 4 and variant bits of the UUID standard in bytes 6 and 8, and the
// build's position plus one in its last byte. The third build therefore ends in 0x03. Uuids stay
// distinct only for up to 255 builds.
std::vector<v0_fixture::Build> numbered(std::vector<v0_fixture::Build> builds) {
  for (std::size_t i = 0; i < builds.size(); ++i) {
    builds[i].uuid.bytes[0] = 0x11;
    builds[i].uuid.bytes[6] = 0x40;
    builds[i].uuid.bytes[8] = 0x80;
    builds[i].uuid.bytes[15] = static_cast<std::uint8_t>(i + 1);
  }
  return builds;
}

// A job's tags as "job|tag|value", in the order they were inserted.
const std::string job_tags =
    "SELECT j.name, t.tag, jt.value FROM job_tag jt JOIN job j ON j.id = jt.job JOIN tag t ON t.id = jt.tag "
    "ORDER BY jt.id";

// Checks the first fourteen catalogue entries in order. Two of them, 2021-02-02 and 2021-04-27,
// only add an index and keep the version unchanged (1→1 and 3→3).
TEST(Catalogue, StepsFromVersion0To12InOrder) {
  struct Expected {
    const char* id;
    std::int64_t old_version, new_version;
    const char* migrate_doc;
    const char* rollback_doc;
  };
  const std::vector<Expected> expected = {
      {"2021-01-26", 0, 1, "add column main_binary to build", "remove column main_binary from build"},
      {"2021-02-02", 1, 1, "add index job_build_idx on build", "rollback index job_build_idx on build"},
      {"2021-02-16", 1, 2, "change to scrypt hashed passwords (NB: destructive!!)",
       "rollback scrypt hashed passwords (NB: destructive!!)"},
      {"2021-02-18", 2, 3, "add column size to build_file and build_artifact",
       "remove column size to build_file and build_artifact"},
      {"2021-04-27", 3, 3, "add index idx_build_job_start on build", "rollback index idx_build_job_start on build"},
      {"2021-05-31", 3, 4, "remove datadir prefix from build_artifact.localpath",
       "add datadir prefix to build_artifact.localpath"},
      {"2021-06-02", 4, 5, "build.main_binary foreign key", "build.main_binary filepath"},
      {"2021-06-08", 5, 6, "add access list", "remove access list"},
      {"2021-06-09", 6, 7, "add user column to build", "remove user column from build"},
      {"2021-06-25", 7, 8, "drop build_file table", "recreate build_file table"},
      {"2021-06-29", 8, 9, "add tag and job_tag table", "remove tag and job tag table"},
      {"2021-06-30", 9, 10, "add readme.md tag", "remove readme.md tag"},
      {"2021-07-01", 10, 11, "build.main_binary deferred foreign key constraint",
       "build.main_binary immediate foreign key constraint"},
      {"2021-07-06", 11, 12, "add a input_id column to the build table",
       "remove the input_id column from the build table"},
  };
  auto migrations = migrations::catalogue::migrations();
  // ASSERT_GE allows later steps to follow in the catalogue.
  ASSERT_GE(migrations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const migrations::Migration& m = *migrations[i];
    EXPECT_EQ(m.identifier, expected[i].id);
    EXPECT_EQ(m.old_version, expected[i].old_version) << m.identifier;
    EXPECT_EQ(m.new_version, expected[i].new_version) << m.identifier;
    EXPECT_EQ(m.migrate_doc, expected[i].migrate_doc) << m.identifier;
    EXPECT_EQ(m.rollback_doc, expected[i].rollback_doc) << m.identifier;
  }
}

// At version 1 every other step refuses to run, naming the values found,
// and leaves everything as it was.
TEST(Steps, EveryStepChecksTheVersionFirst) {
  // After the first step the database is at version 1 and carries the application id.
  Data data;
  data.migrate("2021-01-26");
  const Rows before = data.schema();
  for (const migrations::Migration* m : migrations::catalogue::migrations()) {
    // The break relies on the catalogue being ordered by version.
    if (m->new_version > 12) break;
    // 2021-01-26 expects application id 0 besides version 0.
    if (m->old_version != 1 || m->identifier == "2021-01-26") {
      EXPECT_EQ(data.failure(m->migrate), wrong_version(1)) << "migrate-" << m->identifier;
    }
    // Rollbacks whose new_version is 1 start from a later version, so every other one must refuse
    // at version 1.
    if (m->new_version != 1) {
      EXPECT_EQ(data.failure(m->rollback), wrong_version(1)) << "rollback-" << m->identifier;
    }
  }
  EXPECT_EQ(data.schema(), before);
}

TEST(M20210126, MainBinaryIsTheOneBinaryOfTheBuild) {
  Data data;
  test_support::LogCapture log({&migrations::log_source()});
  data.migrate("2021-01-26");
  // Builds 1 and 3 have exactly one binary each. Build 2 has two and build 4 has none, so both get
  // NULL with the log lines below. The rest of the sample also gets NULL.
  EXPECT_EQ(data.rows("SELECT id, main_binary FROM build ORDER BY id"),
            (Rows{"1|bin/alpha.hvt", "2|NULL", "3|bin/beta.deb", "4|NULL", "5|NULL", "6|NULL", "7|NULL"}));
  EXPECT_THAT(log.lines(), Contains("vardek-migrations WARNING More than one binary for build id 2"));
  EXPECT_THAT(log.lines(), Contains("vardek-migrations DEBUG binaries: [bin/a.hvt;bin/b.hvt]"));
  EXPECT_THAT(log.lines(), Contains("vardek-migrations DEBUG No binaries for build id 4"));
  EXPECT_EQ(data.one("PRAGMA application_id"), "1234839235");
  EXPECT_EQ(data.version(), "1");
}

TEST(M20210126, RollbackLeavesTmpBuildAndTheApplicationId) {
  Data data;
  // The build rows are captured before migrating so the rollback can be compared against them.
  const Rows builds = data.rows("SELECT * FROM build ORDER BY id");
  data.migrate("2021-01-26");
  data.rollback("2021-01-26");
  EXPECT_EQ(data.version(), "0");
  EXPECT_EQ(data.one("PRAGMA application_id"), "1234839235");
  // The rollback leaves the __tmp_build table behind, and keeps the application id.
  EXPECT_THAT(data.tables(), Contains("__tmp_build"));
  EXPECT_EQ(data.rows("SELECT * FROM build ORDER BY id"), builds);
  // The forward step cannot run again on such a file; its error says what to do.
  const Rows before = data.schema();
  // The refusal names the step that caused it and includes the exact SQL to run, while changing
  // nothing in the schema.
  const std::string refusal = data.failure(step("2021-01-26").migrate);
  EXPECT_THAT(refusal, StartsWith(wrong_version(0) + ": rollback-2021-01-26 brought this database back"));
  EXPECT_THAT(refusal, HasSubstr("DROP TABLE IF EXISTS __tmp_build; PRAGMA application_id = 0"));
  EXPECT_EQ(data.schema(), before);
  // Running the two quoted statements is enough to let the forward step succeed again.
  data.exec("DROP TABLE IF EXISTS __tmp_build");
  data.exec("PRAGMA application_id = 0");
  data.migrate("2021-01-26");
  EXPECT_EQ(data.version(), "1");
}

TEST(M20210202, SecondRunFailsAndRollbackMayRepeat) {
  Data data;
  data.forward_to("2021-02-02");
  // forward_to stops before its argument, so this is the step's first run.
  data.migrate("2021-02-02");
  const Rows with_index = data.schema();
  EXPECT_THAT(with_index, Contains(HasSubstr("job_build_idx")));
  // A second run fails on the existing index and leaves the schema untouched.
  EXPECT_THAT(data.failure(step("2021-02-02").migrate), HasSubstr("index job_build_idx already exists"));
  EXPECT_EQ(data.schema(), with_index);
  data.rollback("2021-02-02");
  // A repeated rollback succeeds even though the index is already gone.
  data.rollback("2021-02-02");
  EXPECT_THAT(data.schema(), Not(Contains(HasSubstr("job_build_idx"))));
  // The version stays 1 because this step does not change it.
  EXPECT_EQ(data.version(), "1");
}

TEST(M20210216, BothDirectionsDropTheAccounts) {
  Data data;
  data.forward_to("2021-02-16");
  // The fixture's only account is alice.
  EXPECT_EQ(data.rows("SELECT username FROM user"), Rows{"alice"});
  data.migrate("2021-02-16");
  // Migrating removes every account while swapping the password columns.
  EXPECT_THAT(data.rows("SELECT * FROM user"), IsEmpty());
  EXPECT_THAT(data.columns("user"), AllOf(Contains("scrypt_n"), Not(Contains("password_iter"))));
  // An account with scrypt values is added so the test can show that rollback removes accounts as
  // well.
  data.exec("INSERT INTO user (username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p) "
            "VALUES ('bob', x'00', x'01', 16384, 8, 1)");
  data.rollback("2021-02-16");
  EXPECT_THAT(data.rows("SELECT * FROM user"), IsEmpty());
  EXPECT_THAT(data.columns("user"), AllOf(Contains("password_iter"), Not(Contains("scrypt_n"))));
}

TEST(M20210218, SizesAreTheFileSizes) {
  Data data;
  data.forward_to("2021-02-18");
  data.migrate("2021-02-18");
  Rows artifacts, inputs;
  // The expected sizes are the byte lengths of the fixture's contents, in insertion order, which
  // matches id order.
  for (const auto& b : v0_fixture::sample()) {
    for (const auto& f : b.artifacts) artifacts.push_back(fmt::format("{}|{}", f.filepath, f.contents.size()));
    for (const auto& f : b.inputs) inputs.push_back(fmt::format("{}|{}", f.filepath, f.contents.size()));
  }
  EXPECT_EQ(data.rows("SELECT filepath, size FROM build_artifact ORDER BY id"), artifacts);
  EXPECT_EQ(data.rows("SELECT filepath, size FROM build_file ORDER BY id"), inputs);
}

TEST(M20210218, AMissingFileStopsTheStep) {
  // Each table gets its own fresh Data, so removing a file in one case cannot affect the other.
  for (const std::string& table : std::vector<std::string>{"build_artifact", "build_file"}) {
    Data data;
    data.forward_to("2021-02-18");
    const std::string localpath =
        data.one("SELECT localpath FROM " + table + " WHERE build = 3 ORDER BY id LIMIT 1");
    // At version 2 the localpath is still absolute, so it can be removed as it stands.
    std::filesystem::remove(localpath);
    const Rows before = data.schema();
    EXPECT_THAT(data.failure(step("2021-02-18").migrate),
                AllOf(HasSubstr(table), HasSubstr(localpath), HasSubstr("No such file or directory")))
        << table;
    EXPECT_EQ(data.schema(), before) << table;
    // The failed step leaves the database at its starting version of 2.
    EXPECT_EQ(data.version(), "2");
  }
}

TEST(M20210531, PathsBecomeRelativeToTheDataDirectoryAndBack) {
  Data data;
  data.forward_to("2021-05-31");
  const Rows absolute = data.rows("SELECT localpath FROM build_artifact ORDER BY id");
  Rows relative;
  // The expected paths are "<job>/<uuid>/output/<filepath>", relative to the data directory.
  for (const auto& b : v0_fixture::sample())
    for (const auto& f : b.artifacts)
      relative.push_back(fmt::format("{}/{}/output/{}", b.job, base::to_string(b.uuid), f.filepath));
  // A data directory given with a trailing separator removes the same prefix.
  ASSERT_TRUE(migrations::run_action(step("2021-05-31").migrate, data.path() + "/"));
  EXPECT_EQ(data.rows("SELECT localpath FROM build_artifact ORDER BY id"), relative);
  data.rollback("2021-05-31");
  // Rollback restores the absolute paths exactly as they were captured before migrating.
  EXPECT_EQ(data.rows("SELECT localpath FROM build_artifact ORDER BY id"), absolute);
}

TEST(M20210531, APathOutsideTheDataDirectoryStopsTheStep) {
  Data data;
  data.forward_to("2021-05-31");
  // Four paths are refused: one under another root, one in a sibling directory whose name merely
  // starts with the data directory's path, the data directory itself with nothing after it, and a
  // relative path.
  for (const std::string& outside : std::vector<std::string>{"/elsewhere/bin/alpha.hvt", data.path() + "-sibling/alpha.hvt",
                                                           data.path() + "/", "alpha/bin/alpha.hvt"}) {
    data.exec(fmt::format("UPDATE build_artifact SET localpath = '{}' WHERE id = 2", outside));
    // Rows are captured after each bad path is written, so the check shows that the failed step
    // rewrote none of them.
    const Rows before = data.rows("SELECT localpath FROM build_artifact ORDER BY id");
    EXPECT_EQ(data.failure(step("2021-05-31").migrate), "couldn't remove datadir prefix from " + outside);
    EXPECT_EQ(data.rows("SELECT localpath FROM build_artifact ORDER BY id"), before);
    EXPECT_EQ(data.version(), "3");
  }
  // The prefix is there, but what follows climbs out again.
  for (const std::string& relative : std::vector<std::string>{"../../../x", "alpha/../../x"}) {
    const std::string outside = data.path() + "/" + relative;
    data.exec(fmt::format("UPDATE build_artifact SET localpath = '{}' WHERE id = 2", outside));
    EXPECT_EQ(data.failure(step("2021-05-31").migrate),
              fmt::format("artifact path {}: \"{}\" is not a path inside the data directory", outside, relative));
    EXPECT_EQ(data.version(), "3");
  }
}

TEST(M20210602, MainBinaryPathBecomesTheArtifactIdAndBack) {
  Data data;
  data.forward_to("2021-06-02");
  // Before the step, main_binary holds a text path. typeof is captured so the rollback must
  // restore both the values and their types.
  const Rows by_path = data.rows("SELECT id, main_binary, typeof(main_binary) FROM build ORDER BY id");
  data.migrate("2021-06-02");
  // The join also requires the artifact to belong to the same build, so an id pointing at another
  // build's artifact would not match.
  EXPECT_EQ(data.rows("SELECT b.id, a.filepath FROM build b JOIN build_artifact a ON a.id = b.main_binary "
                      "AND a.build = b.id ORDER BY b.id"),
            (Rows{"1|bin/alpha.hvt", "3|bin/beta.deb"}));
  // Only builds 1 and 3 had a main binary, and they keep one.
  EXPECT_EQ(data.one("SELECT count(*) FROM build WHERE main_binary IS NOT NULL"), "2");
  data.rollback("2021-06-02");
  EXPECT_EQ(data.rows("SELECT id, main_binary, typeof(main_binary) FROM build ORDER BY id"), by_path);
}

TEST(M20210602, AMainBinaryWithoutItsArtifactStopsTheStep) {
  Data data;
  data.forward_to("2021-06-02");
  // A main_binary path with no matching artifact makes the lookup return no row, and the whole
  // step fails.
  data.exec("UPDATE build SET main_binary = 'bin/gone.hvt' WHERE id = 1");
  const Rows before = data.schema();
  EXPECT_THAT(data.failure(step("2021-06-02").migrate), HasSubstr("no row"));
  EXPECT_EQ(data.schema(), before);
}

TEST(M20210608, RollbackElevatesRestrictedUsers) {
  Data data;
  data.forward_to("2021-06-08");
  data.exec("INSERT INTO user (username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p) "
            "VALUES ('bob', x'0b', x'5a', 16384, 8, 1), ('carol', x'0c', x'5b', 1024, 4, 2)");
  const Rows accounts = data.rows("SELECT * FROM user ORDER BY id");
  data.migrate("2021-06-08");
  // Every existing account starts unrestricted.
  EXPECT_EQ(data.rows("SELECT username, restricted FROM user ORDER BY id"), (Rows{"bob|0", "carol|0"}));
  EXPECT_THAT(data.tables(), Contains("access_list"));
  // Only bob becomes restricted and gets an access_list row, so the rollback must warn for him
  // alone.
  data.exec("UPDATE user SET restricted = 1 WHERE username = 'bob'");
  data.exec("INSERT INTO access_list (user, job) VALUES (1, 1)");

  test_support::LogCapture log({&migrations::log_source()});
  data.rollback("2021-06-08");
  EXPECT_THAT(log.lines(), Contains("vardek-migrations WARNING elevating privileges of restricted user bob"));
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("restricted user carol"))));
  // After the rollback, the user rows are the same as before the migration.
  EXPECT_EQ(data.rows("SELECT * FROM user ORDER BY id"), accounts);
  EXPECT_THAT(data.tables(), Not(Contains("access_list")));
}

TEST(M20210609, BuildsBelongToNologinUntilRolledBack) {
  Data data;
  data.forward_to("2021-06-09");
  data.migrate("2021-06-09");
  // The step creates a nologin account with an empty hash and salt, which hex shows as empty
  // fields, and assigns all seven sample builds to it.
  EXPECT_EQ(data.rows("SELECT username, hex(password_hash), hex(password_salt), scrypt_n, scrypt_r, scrypt_p, "
                      "restricted FROM user"),
            Rows{"nologin|||16384|8|1|1"});
  EXPECT_EQ(data.rows("SELECT u.username, count(*) FROM build b JOIN user u ON u.id = b.user"),
            Rows{"nologin|7"});
  data.rollback("2021-06-09");
  // Rollback removes the nologin account together with the user column, but keeps the builds.
  EXPECT_THAT(data.rows("SELECT * FROM user"), IsEmpty());
  EXPECT_THAT(data.columns("build"), Not(Contains("user")));
  EXPECT_EQ(data.one("SELECT count(*) FROM build"), "7");
}

// One root package without a description, and two root packages.
const std::string no_description_switch = R"(opam-version: "2.0"
roots: ["solo.1.0"]
installed: ["solo.1.0"]
package "solo" {
  opam-version: "2.0"
  name: "solo"
  version: "1.0"
  synopsis: "Only a synopsis"
}
)";
// Only the first of the two roots has a package block. metrics-influx appears among the installed
// packages.
const std::string two_roots_switch = R"(opam-version: "2.0"
roots: ["one.1.0" "two.1.0"]
installed: ["one.1.0" "two.1.0" "metrics-influx.0.3"]
package "one" {
  opam-version: "2.0"
  name: "one"
  version: "1.0"
  synopsis: "The first"
}
)";

TEST(M20210629, TagsFromTheLatestSuccessfulBuild) {
  using v0_fixture::unikernel_switch;
  // Jobs are inserted in this order, and job_tag rows follow it. Within a job, the tags come in
  // the order section, synopsis, description.
  Data data(numbered({
      build("deb", 1, {{"opam-switch", unikernel_switch("deb", true)}, {"bin/tool.deb", "DEB"}}),
      build("txz", 1, {{"bin/tool.txz", "TXZ"}, {"opam-switch", unikernel_switch("txz", false)}}),
      build("influx", 1, {{"opam-switch", unikernel_switch("influx", true)}, {"bin/kernel.hvt", "K"}}),
      build("plain", 1, {{"bin/kernel.hvt", "K"}, {"sub/opam-switch", unikernel_switch("plain", false)}}),
      build("solo", 1, {{"opam-switch", no_description_switch}}),
      build("pair", 1, {{"bin/pair.deb.sig", "SIG"}, {"opam-switch", two_roots_switch}}),
      // The latest successful build has no opam-switch: no tags at all.
      build("noswitch", 1, {{"opam-switch", unikernel_switch("noswitch", false)}}),
      build("noswitch", 2, {{"bin/kernel.hvt", "K"}}),
      build("noswitch", 3, {{"opam-switch", unikernel_switch("noswitch", true)}}, 0, 1),
      // Later failures do not count.
      build("older", 1, {{"opam-switch", unikernel_switch("older", false)}}),
      build("older", 2, {{"opam-switch", unikernel_switch("older", true)}}, 1, 9),
      build("older", 3, {{"opam-switch", unikernel_switch("older", true)}}, 3, std::nullopt),
      // Without a successful build the job is skipped.
      build("failed", 1, {{"opam-switch", unikernel_switch("failed", true)}}, 2, 1),
  }));
  data.forward_to("2021-06-29");
  data.migrate("2021-06-29");
  // Tag ids are given in order of first use, and each tag name is stored once.
  EXPECT_EQ(data.rows("SELECT id, tag FROM tag ORDER BY id"), (Rows{"1|section", "2|synopsis", "3|description"}));
  // A .deb or .txz artifact decides the section even when the switch would name another. A switch
  // under sub/ still counts for plain. solo gets no description, pair gets only a section, and
  // noswitch and failed get no tags. older takes its values from its day 1 build.
  EXPECT_EQ(data.rows(job_tags), (Rows{
                                     "deb|section|Debian Package",
                                     "deb|synopsis|The deb unikernel",
                                     "deb|description|It runs deb.",
                                     "txz|section|FreeBSD Package",
                                     "txz|synopsis|The txz unikernel",
                                     "txz|description|It runs txz.",
                                     "influx|section|Unikernel (with metrics reported to Influx)",
                                     "influx|synopsis|The influx unikernel",
                                     "influx|description|It runs influx.",
                                     "plain|section|Unikernel",
                                     "plain|synopsis|The plain unikernel",
                                     "plain|description|It runs plain.",
                                     "solo|section|Unikernel",
                                     "solo|synopsis|Only a synopsis",
                                     "pair|section|Unikernel (with metrics reported to Influx)",
                                     "older|section|Unikernel",
                                     "older|synopsis|The older unikernel",
                                     "older|description|It runs older.",
                                 }));
  data.rollback("2021-06-29");
  // Rollback drops both tables.
  EXPECT_THAT(data.tables(), AllOf(Not(Contains("tag")), Not(Contains("job_tag"))));
}

TEST(M20210629, AnUnreadableFileOrAnUnparsableSwitchStopsTheStep) {
  struct Case {
    std::string name;
    std::vector<v0_fixture::File> artifacts;
    // The removed artifact is named by its filepath.
    std::string removed;  // an artifact whose file is gone
    std::vector<std::string> error_parts;
  };
  const std::vector<Case> cases = {
      {"unparsable", {{"bin/x.hvt", "X"}, {"opam-switch", "roots: [unclosed\n"}}, "",
       {"build 2", "opam-switch", "not an opam switch export"}},
      {"unreadable", {{"README.md", "hi"}, {"opam-switch", v0_fixture::unikernel_switch("x", false)}}, "README.md",
       {"build 2", "artifact README.md", "README.md: No such file or directory"}},
  };
  for (const Case& c : cases) {
    // The job under test is build 2, because "other" is inserted first. That is why each error
    // names build 2.
    Data data(numbered({build("other", 1, {}), build("x", 1, c.artifacts)}));
    data.forward_to("2021-06-29");
    if (!c.removed.empty())
      std::filesystem::remove(data.path() + "/" + data.one("SELECT localpath FROM build_artifact WHERE filepath = '" +
                                                           c.removed + "'"));
    const Rows before = data.schema();
    const std::string error = data.failure(step("2021-06-29").migrate);
    for (const auto& part : c.error_parts) EXPECT_THAT(error, HasSubstr(part)) << c.name;
    EXPECT_EQ(data.schema(), before) << c.name;
    // The failed step leaves the database at version 8.
    EXPECT_EQ(data.version(), "8") << c.name;
  }
}

TEST(M20210630, ReadmeOfTheLatestSuccessfulBuild) {
  // both has a top-level README.md beside docs/README.md, and the top-level one wins. Of nested's
  // two nested files, docs/README.md is taken. README.txt does not count. old's latest successful
  // build has none, and the build of failed has code 2, which is not a success.
  Data data(numbered({
      build("both", 1,
            {{"docs/README.md", "# docs"}, {"README.md", "# top"},
             {"opam-switch", v0_fixture::unikernel_switch("both", false)}}),
      build("nested", 1, {{"bin/x.hvt", "X"}, {"docs/README.md", "# nested"}, {"more/README.md", "# more"}}),
      build("none", 1, {{"bin/x.hvt", "X"}, {"README.txt", "not markdown"}}),
      build("old", 1, {{"README.md", "# old"}}),
      build("old", 2, {{"bin/x.hvt", "X"}}),
      build("failed", 1, {{"README.md", "# failed"}}, 0, 2),
  }));
  data.forward_to("2021-06-30");
  const Rows tags_before = data.rows(job_tags);
  // Only both has an opam-switch, so these are its section, synopsis and description tags.
  EXPECT_EQ(tags_before.size(), 3u);  // both's section, synopsis and description
  data.migrate("2021-06-30");
  // The readme tags are appended after the existing ones, in job order.
  EXPECT_EQ(data.rows(job_tags), [&] {
    Rows all = tags_before;
    all.push_back("both|readme.md|# top");
    all.push_back("nested|readme.md|# nested");
    return all;
  }());
  data.rollback("2021-06-30");
  // Rollback removes only the readme.md tags and leaves the other three.
  EXPECT_EQ(data.rows(job_tags), tags_before);
  EXPECT_THAT(data.rows("SELECT tag FROM tag"), Not(Contains("readme.md")));
}

TEST(M20210706, InputIdIsTheDigestOfTheThreeInputDigests) {
  Data data;
  data.forward_to("2021-07-06");
  data.migrate("2021-07-06");
  // Only the first build has all three as artifacts; the second lacks
  // system-packages and build-environment.
  const auto sample = v0_fixture::sample();
  const auto& first = sample.front().artifacts;
  auto digest_of = [&](const std::string& path) {
    for (const auto& f : first)
      if (f.filepath == path) return base::sha256(f.contents);
    throw std::runtime_error("no " + path);
  };
  // The input id hashes the raw 32-byte digests joined in the order opam-switch,
  // build-environment, system-packages. Changing that order would change the id.
  const std::string input_id =
      base::sha256(digest_of("opam-switch") + digest_of("build-environment") + digest_of("system-packages"));
  // Builds lacking an input are stored as NULL, which shows as an empty hex field and the type
  // null.
  EXPECT_EQ(data.rows("SELECT id, lower(hex(input_id)), typeof(input_id) FROM build ORDER BY id"),
            (Rows{"1|" + base::hex_encode(input_id) + "|blob", "2||null", "3||null", "4||null", "5||null", "6||null",
                  "7||null"}));
  data.rollback("2021-07-06");
  EXPECT_THAT(data.columns("build"), Not(Contains("input_id")));
}

}  // namespace
