// 3 -> 3: the build index on job and start time replaces job_build_idx.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210427 {

namespace {


Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 3));
  // The new index is created before the old one is dropped, so the build table always has one of
  // them. The version stays 3.
  return exec_all(conn, {vardek_db::schema::idx_build_job_start, "DROP INDEX IF EXISTS job_build_idx"});
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 3));
  // Mirror of migrate: the old index is restored from the layouts before the newer one is dropped.
  return exec_all(conn, {std::string(layouts::job_build_idx), "DROP INDEX IF EXISTS idx_build_job_start"});
}

}  // namespace

const Migration& migration() {
  static const Migration m{3, 3, "2021-04-27", "add index idx_build_job_start on build",
                                 "rollback index idx_build_job_start on build", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210427
