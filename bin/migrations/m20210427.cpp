/*
 * Swaps the build table's job index at version 3: migrate adds idx_build_job_start and drops
 * job_build_idx, and rollback does the reverse. The version stays 3 in both directions.
 */
#include "bin/migrations/m20210427.hpp"

#include "bin/migrations/layouts.hpp"

namespace m20210427 {

namespace {

using grej::Result;

Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 3));
  // The new index is created before the old one is dropped, and IF EXISTS lets the drop succeed
  // when job_build_idx is already absent.
  return grej::exec_all(conn, {vardek_db::schema::idx_build_job_start, "DROP INDEX IF EXISTS job_build_idx"});
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 3));
  return grej::exec_all(conn, {std::string(layouts::job_build_idx), "DROP INDEX IF EXISTS idx_build_job_start"});
}

}  // namespace

const grej::Migration& migration() {
  static const grej::Migration m{3, 3, "2021-04-27", "add index idx_build_job_start on build",
                                 "rollback index idx_build_job_start on build", migrate, rollback};
  return m;
}

}  // namespace m20210427
