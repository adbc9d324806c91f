/*
 * Takes the database from schema version 16 to 17 by replacing the index idx_build_failed with the
 * definition in vardek_db::schema, and back by replacing it with
 * layouts::idx_build_failed_on_result. Each step checks its starting version first.
 */
#include "bin/migrations/m20230911.hpp"

#include "bin/migrations/layouts.hpp"

namespace m20230911 {

namespace {

using grej::Result;

Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 16));
  // The old index is dropped before the new definition runs, since both use the name
  // idx_build_failed.
  VK_TRY(grej::exec_all(conn, {"DROP INDEX idx_build_failed", vardek_db::schema::idx_build_failed}));
  return grej::set_version(conn, 17);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 17));
  VK_TRY(grej::exec_all(conn, {"DROP INDEX idx_build_failed", std::string(layouts::idx_build_failed_on_result)}));
  return grej::set_version(conn, 16);
}

}  // namespace

const grej::Migration& migration() {
  static const grej::Migration m{17, 16, "2023-09-11", "index failed builds on main binary is null",
                                 "index failed builds on exit code", migrate, rollback};
  return m;
}

}  // namespace m20230911
