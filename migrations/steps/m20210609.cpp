// 6 -> 7: every build's uploader; older builds belong to the account nologin.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210609 {

namespace {


// Inserted without an id. The id it receives is read back through last_insert_rowid.
const sqlite::Exec<> add_nologin{
    "INSERT INTO user (username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p, restricted) "
    "VALUES ('nologin', x'', x'', 16384, 8, 1, true)"};
// The single bound value fills user for every copied row, so all existing builds get the same
// account.
const sqlite::Exec<representation::Id<representation::UserTag>> copy_with_user{
    "INSERT INTO new_build (id, uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_code, result_msg, "
    "console, script, main_binary, job, user) "
    "SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_code, result_msg, console, script, "
    "main_binary, job, ? FROM build"};
// Columns are listed on both sides so that the user column is left behind.
const sqlite::Exec<> copy_without_user{
    "INSERT INTO new_build (id, uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_code, result_msg, "
    "console, script, main_binary, job) "
    "SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_code, result_msg, console, script, "
    "main_binary, job FROM build"};

// Every build so far is attributed to a restricted account that cannot log
// in (empty hash and salt).
Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 6));
  VK_TRY(conn.exec(add_nologin));
  // Must come straight after add_nologin, since SQLite's last_insert_rowid reports the latest
  // insert on this connection.
  const auto nologin = VK_TRY(conn.find(representation::last_insert_rowid<representation::UserTag>));
  VK_TRY(conn.exec_sql(layouts::create_build(layouts::Build::B7, "new_build")));
  VK_TRY(conn.exec(copy_with_user, nologin));
  // The job and start index is passed with the table so that the rebuilt build table keeps it.
  VK_TRY(replace_table(conn, "build", {vardek_db::schema::idx_build_job_start}));
  return set_version(conn, 7);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 7));
  VK_TRY(conn.exec_sql(layouts::create_build(layouts::Build::B5, "new_build")));
  VK_TRY(conn.exec(copy_without_user));
  VK_TRY(replace_table(conn, "build", {vardek_db::schema::idx_build_job_start}));
  // The account is removed last, once the build table that referenced it has been replaced without
  // the user column.
  VK_TRY(conn.exec_sql("DELETE FROM user WHERE username = 'nologin'"));
  return set_version(conn, 6);
}

}  // namespace

const Migration& migration() {
  static const Migration m{7, 6, "2021-06-09", "add user column to build", "remove user column from build",
                                 migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210609
