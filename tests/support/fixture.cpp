/*
 * Gives each test its own migrated SQLite database and helpers that insert jobs, users and builds.
 * `value` turns each failed statement into an exception, so a test stops at the first failure.
 */
#include "tests/support/fixture.hpp"

namespace dbtest {

namespace {

std::unique_ptr<sqlite::Connection> open_migrated(const std::string& path) {
  // `value` throws on failure, so a database that cannot be opened ends the fixture's
  // construction.
  auto conn = value(sqlite::Connection::open(path, true));
  // Tests need no durability; syncing every statement makes them slow.
  value(conn->exec_sql("PRAGMA synchronous = OFF"));
  // Runs the migration statements one by one, in the order `migrate()` returns them.
  for (const auto& statement : vardek_db::migrate()) value(conn->exec_sql(statement));
  return conn;
}

}  // namespace

std::string digest(char c) { return std::string(32, c); }

// Example: `at(1, 2)` is day 1 with `ps` equal to 2 × `ps_per_second`.
base::Ptime at(std::int64_t day, std::int64_t seconds) { return base::Ptime{day, seconds * base::ps_per_second}; }

// This relies on the members' declaration order (`dir`, `conn`, `db`, `builder`). `add_user` uses
// `db`, which must already be bound to the opened connection.
Database::Database() : conn(open_migrated(dir / "vardek.sqlite3")), builder(add_user("builder")) {}

Id<JobTag> Database::add_job(const std::string& name) {
  value(db.exec(vardek_db::job::try_add, name));
  // The id is read back by name. `.value()` throws if no job has that name.
  return value(db.find_opt(vardek_db::job::get_id_by_name, name)).value();
}

Id<UserTag> Database::add_user(const std::string& name) {
  const representation::user_info user{name, representation::Scrypt{"hash", "salt", {}}, false};
  value(db.exec(vardek_db::user::add, user));
  return value(db.find(representation::last_insert_rowid<UserTag>));
}

Added Database::add_build(const BuildSpec& spec) {
  const base::Uuid uuid = base::uuid_v4();
  const bool ok = spec.main_binary.has_value();
  const representation::build row{
      .uuid = uuid,
      .start = spec.start,
      .finish = spec.finish.value_or(base::Ptime{spec.start.day, spec.start.ps + 3600 * base::ps_per_second}),
      .result = vardek::Exited{ok ? 0 : 1},
      .console = "console/" + base::to_string(uuid) + ".txt",
      .script = "script/" + base::to_string(uuid) + ".sh",
      .platform = spec.platform,
      .main_binary = std::nullopt,
      .input_id = spec.input_id,
      .user_id = builder,
      .job_id = spec.job,
  };
  auto tx = value(sqlite::Transaction::begin(db));
  value(db.exec(vardek_db::build::add, row));
  Added added{value(db.find(representation::last_insert_rowid<BuildTag>)), uuid, std::nullopt};
  if (ok) {
    value(db.exec(vardek_db::build_artifact::add, representation::file{"bin/unikernel.hvt", *spec.main_binary, 1024},
                  added.id));
    added.main_binary = value(db.find(representation::last_insert_rowid<BuildArtifactTag>));
    value(db.exec(vardek_db::build::set_main_binary, added.id, *added.main_binary));
  }
  // Reached only when every statement above succeeded, because each `value` throws on the first
  // failure.
  value(tx.commit());
  return added;
}

}  // namespace dbtest
