// The whole chain of migrations on a data directory of the first schema:
// forward one step at a time to the newest version and back again. After
// every step the schema is that version's layouts (tables, columns, foreign
// keys, indexes), SQLite finds nothing wrong, and the rows every step must
// keep are still there; at the end everything is as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "migrations/catalogue.hpp"
#include "migrations/layouts.hpp"
#include "migrations/run.hpp"
#include "tests/migrations/fixup_fixture.hpp"
#include "tests/migrations/schema.hpp"
#include "tests/migrations/v0_fixture.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/harness.hpp"

namespace {

using migrations::layouts::Artifact;
using migrations::layouts::Build;
using migrations::layouts::User;
namespace schema = vardek_db::schema;

// What a version's schema holds.
struct Shape {
  Build build = Build::B0;
  std::optional<Build> tmp_build;  // __tmp_build, left by rolling back 2021-01-26
  Artifact artifact = Artifact::A0;
  std::optional<Artifact> build_file = Artifact::A0;
  User user = User::U0;
  bool access_list = false;
  bool tags = false;
  std::vector<std::string> indexes;

  std::vector<std::string> statements() const {
    std::vector<std::string> out = {schema::create_job, migrations::layouts::create_build(build),
                                    migrations::layouts::create_artifact(artifact), migrations::layouts::create_user(user)};
    if (tmp_build) out.push_back(migrations::layouts::create_build(*tmp_build, "__tmp_build"));
    if (build_file) out.push_back(migrations::layouts::create_artifact(*build_file, "build_file"));
    if (access_list) out.push_back(schema::create_access_list);
    if (tags) {
      out.push_back(schema::create_tag);
      out.push_back(schema::create_job_tag);
    }
    out.insert(out.end(), indexes.begin(), indexes.end());
    return out;
  }
};

const std::string job_build_idx(migrations::layouts::job_build_idx);
const std::string failed_on_result(migrations::layouts::idx_build_failed_on_result);

// How each migration changes the shape, forward and backward. The indexes a
// step leaves are given whole; a backward step leaves those of the version
// before the forward step.
struct Change {
  std::function<void(Shape&)> forward;
  std::function<void(Shape&)> backward;
};

const std::map<std::string, Change>& changes() {
  static const std::map<std::string, Change> table = {
      {"2021-01-26",
       {[](Shape& s) { s.build = Build::B1; },
        [](Shape& s) {
          s.tmp_build = s.build;
          s.build = Build::B0;
        }}},
      {"2021-02-02", {[](Shape& s) { s.indexes = {job_build_idx}; }, [](Shape&) {}}},
      {"2021-02-16", {[](Shape& s) { s.user = User::U2; }, [](Shape& s) { s.user = User::U0; }}},
      {"2021-02-18",
       {[](Shape& s) { s.artifact = *(s.build_file = Artifact::A3); },
        [](Shape& s) { s.artifact = *(s.build_file = Artifact::A0); }}},
      {"2021-04-27", {[](Shape& s) { s.indexes = {schema::idx_build_job_start}; }, [](Shape&) {}}},
      {"2021-05-31", {[](Shape&) {}, [](Shape&) {}}},
      {"2021-06-02", {[](Shape& s) { s.build = Build::B5; }, [](Shape& s) { s.build = Build::B4; }}},
      {"2021-06-08",
       {[](Shape& s) { s.user = User::U6, s.access_list = true; },
        [](Shape& s) { s.user = User::U2, s.access_list = false; }}},
      {"2021-06-09", {[](Shape& s) { s.build = Build::B7; }, [](Shape& s) { s.build = Build::B5; }}},
      {"2021-06-25", {[](Shape& s) { s.build_file.reset(); }, [](Shape& s) { s.build_file = Artifact::A3; }}},
      {"2021-06-29", {[](Shape& s) { s.tags = true; }, [](Shape& s) { s.tags = false; }}},
      {"2021-06-30", {[](Shape&) {}, [](Shape&) {}}},
      {"2021-07-01", {[](Shape& s) { s.build = Build::B11; }, [](Shape& s) { s.build = Build::B10; }}},
      {"2021-07-06", {[](Shape& s) { s.build = Build::B12; }, [](Shape& s) { s.build = Build::B11; }}},
      {"2021-07-12a",
       {[](Shape& s) {
          s.build = Build::B13;
          s.indexes = {schema::idx_build_job_start, failed_on_result, schema::idx_build_input_id,
                       schema::idx_build_main_binary, schema::idx_build_artifact_sha256};
        },
        [](Shape& s) { s.build = Build::B12r; }}},
      {"2021-07-12c", {[](Shape& s) { s.build = Build::B14; }, [](Shape& s) { s.build = Build::B13; }}},
      {"2021-11-05", {[](Shape& s) { s.build = Build::B15; }, [](Shape& s) { s.build = Build::B14; }}},
      {"2022-05-09", {[](Shape&) {}, [](Shape&) {}}},
      {"2023-09-11",
       {[](Shape& s) { s.indexes[1] = schema::idx_build_failed; }, [](Shape& s) { s.indexes[1] = failed_on_result; }}},
      {"2023-09-14",
       {[](Shape& s) {
          s.artifact = Artifact::A18;
          s.indexes.push_back(schema::idx_build_artifact_build);
        },
        [](Shape& s) { s.artifact = Artifact::A3; }}},
  };
  return table;
}

// The fixture's builds all belong to nologin, user id 1 since 2021-06-09;
// steps that take an option get the value that fits it.
migrations::Action forward_action(const migrations::Migration& m) {
  return migrations::forward_step(m, {"1=debian-12"});
}

template <typename T>
T ok(sqlite::Result<T> r) {
  if (!r) throw std::runtime_error(sqlite::describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class Chain : public ::testing::Test {
 protected:
  Chain() { v0_fixture::write(dir.path(), v0_fixture::sample()); }

  std::unique_ptr<sqlite::Connection> open() {
    return ok(sqlite::Connection::open(vardek_db::database_path(dir.path()), false));
  }

  // One line per row of the query, columns joined by "|".
  std::vector<std::string> dump(const std::string& sql) {
    auto conn = open();
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn->handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        line += (i ? "|" : "") + (p ? std::string(p, sqlite3_column_bytes(stmt, i)) : "NULL");
      }
      out.push_back(line);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // The rows no step may lose or alter: builds (UUIDs compared in either
  // stored form), artifacts and jobs.
  std::vector<std::string> kept_rows() {
    auto out = dump(
        "SELECT id, CASE WHEN length(CAST(uuid AS BLOB)) = 16 THEN lower(hex(uuid)) ELSE replace(uuid, '-', '') END, "
        "start_d, start_ps, finish_d, finish_ps, job FROM build ORDER BY id");
    for (auto& row : dump("SELECT id, filepath, hex(sha256), build FROM build_artifact ORDER BY id"))
      out.push_back("artifact " + row);
    for (auto& row : dump("SELECT id, name FROM job ORDER BY id")) out.push_back("job " + row);
    return out;
  }

  std::map<std::string, std::string> files() { return schema_text::data_files(dir.path()); }

  void run(const migrations::Action& action, const std::string& what) {
    auto done = migrations::run_action(action, dir.path());
    ASSERT_TRUE(done) << what << ": " << model::error_text(done.error().error);
  }

  void check(const Shape& shape, std::int64_t version, const std::vector<std::string>& rows, const std::string& what) {
    auto conn = open();
    EXPECT_EQ(schema_text::describe(*conn), schema_text::describe_statements(shape.statements())) << what;
    EXPECT_EQ(schema_text::problems(*conn), "") << what;
    EXPECT_EQ(ok(conn->find(vardek_db::get_version)), version) << what;
    EXPECT_EQ(kept_rows(), rows) << what;
  }

  harness::TempDir dir;
};

TEST_F(Chain, EveryStepForwardAndBackKeepsTheLayoutsAndTheRows) {
  auto migrations = migrations::catalogue::migrations();
  ASSERT_EQ(migrations.front()->old_version, 0);
  ASSERT_EQ(migrations.back()->new_version, vardek_db::current_version);
  const auto rows = kept_rows();
  const auto full_rows = dump("SELECT * FROM build ORDER BY id");
  const auto full_artifacts = dump("SELECT * FROM build_artifact ORDER BY id");
  const auto original_files = files();

  Shape shape;
  std::vector<Shape> before;
  for (const migrations::Migration* m : migrations) {
    ASSERT_TRUE(changes().contains(m->identifier)) << m->identifier;
    before.push_back(shape);
    run(forward_action(*m), "migrate-" + m->identifier);
    changes().at(m->identifier).forward(shape);
    check(shape, m->new_version, rows, "after migrate-" + m->identifier);
  }
  EXPECT_EQ(schema_text::describe(*open()), schema_text::describe_statements(vardek_db::migrate()));

  for (auto m = migrations.rbegin(); m != migrations.rend(); ++m) {
    const std::string& id = (*m)->identifier;
    run((*m)->rollback, "rollback-" + id);
    Shape expected = before[static_cast<std::size_t>(migrations.rend() - m - 1)];
    // A rollback rebuilds only what its step changed: the build table keeps
    // the layout the later rollbacks gave it unless this one writes its own.
    Shape changed = shape;
    changes().at(id).backward(changed);
    expected.build = changed.build;
    expected.tmp_build = changed.tmp_build;
    check(expected, (*m)->old_version, rows, "after rollback-" + id);
    shape = expected;
  }
  // Back at the start: only the accounts (replaced at 2021-02-16), the
  // inputs (dropped at 2021-06-25) and __tmp_build differ.
  EXPECT_EQ(dump("SELECT * FROM build ORDER BY id"), full_rows);
  EXPECT_EQ(dump("SELECT * FROM build_artifact ORDER BY id"), full_artifacts);
  EXPECT_EQ(files(), original_files);
}

}  // namespace
