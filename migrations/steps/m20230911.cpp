// 16 -> 17: the index of failed builds follows the definition of failure
// (no main binary) rather than the exit code.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20230911 {

namespace {


Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 16));
  VK_TRY(exec_all(conn, {"DROP INDEX idx_build_failed", vardek_db::schema::idx_build_failed}));
  return set_version(conn, 17);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 17));
  VK_TRY(exec_all(conn, {"DROP INDEX idx_build_failed", std::string(layouts::idx_build_failed_on_result)}));
  return set_version(conn, 16);
}

}  // namespace

const Migration& migration() {
  static const Migration m{17, 16, "2023-09-11", "index failed builds on main binary is null",
                                 "index failed builds on exit code", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20230911
