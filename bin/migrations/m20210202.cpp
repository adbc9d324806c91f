/*
 * Adds the job_build_idx index on build at schema version 1, and drops it on rollback, without
 * changing the version.
 */
#include "bin/migrations/m20210202.hpp"

#include "bin/migrations/layouts.hpp"

namespace m20210202 {

namespace {

using grej::Result;

Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 1));
  VK_TRY(conn.exec_sql(std::string(layouts::job_build_idx)));
  return {};
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 1));
  // IF EXISTS makes a rollback on a database without the index succeed.
  VK_TRY(conn.exec_sql("DROP INDEX IF EXISTS job_build_idx"));
  return {};
}

}  // namespace

const grej::Migration& migration() {
  // The new and old versions are both 1, which is why neither direction calls set_version.
  static const grej::Migration m{1, 1, "2021-02-02", "add index job_build_idx on build",
                                 "rollback index job_build_idx on build", migrate, rollback};
  return m;
}

}  // namespace m20210202
