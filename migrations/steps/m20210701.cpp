// 10 -> 11: the main binary's reference checked at commit (deferred).
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210701 {

namespace {


// The two layouts differ only in their constraints, so the rows copy as
// they are.
Result<> rebuild(sqlite::Connection& conn, layouts::Build layout) {
  VK_TRY(conn.exec_sql(layouts::create_build(layout, "new_build")));
  VK_TRY(conn.exec_sql("INSERT INTO new_build SELECT * from build"));
  return replace_table(conn, "build", {vardek_db::schema::idx_build_job_start});
}

Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 10));
  VK_TRY(rebuild(conn, layouts::Build::B11));
  return set_version(conn, 11);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 11));
  VK_TRY(rebuild(conn, layouts::Build::B10));
  return set_version(conn, 10);
}

}  // namespace

const Migration& migration() {
  static const Migration m{11, 10, "2021-07-01", "build.main_binary deferred foreign key constraint",
                                 "build.main_binary immediate foreign key constraint", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210701
