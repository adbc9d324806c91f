// 1 -> 1: an index on the build's job.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210202 {

namespace {


// Version 1 is both the required and the resulting version, so nothing in the database records
// that the index was added. The check only keeps this step off databases at other versions.
Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 1));
  VK_TRY(conn.exec_sql(std::string(layouts::job_build_idx)));
  return {};
}

// IF EXISTS lets the rollback succeed even where the index was never created.
Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 1));
  VK_TRY(conn.exec_sql("DROP INDEX IF EXISTS job_build_idx"));
  return {};
}

}  // namespace

const Migration& migration() {
  static const Migration m{1, 1, "2021-02-02", "add index job_build_idx on build",
                                 "rollback index job_build_idx on build", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210202
