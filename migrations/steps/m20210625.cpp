// 7 -> 8: the table of input files goes.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210625 {

namespace {


// The input files' rows are lost; their files stay in the data directory.
Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 7));
  VK_TRY(conn.exec_sql("DROP TABLE build_file"));
  return set_version(conn, 8);
}

// The table comes back empty.
Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 8));
  VK_TRY(conn.exec_sql(layouts::create_artifact(layouts::Artifact::A3, "build_file")));
  return set_version(conn, 7);
}

}  // namespace

const Migration& migration() {
  static const Migration m{8, 7, "2021-06-25", "drop build_file table", "recreate build_file table", migrate,
                                 rollback};
  return m;
}

}  // namespace migrations::steps::m20210625
