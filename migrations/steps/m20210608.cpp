// 5 -> 6: restricted users and the access list.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210608 {

namespace {

using representation::Bytes;

// id, username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p.
using Account = std::tuple<std::int64_t, std::string, Bytes, Bytes, std::int64_t, std::int64_t, std::int64_t>;

const sqlite::Collect<Account> get_accounts{
    "SELECT id, username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p FROM user"};
// The trailing bool binds the restricted column after the seven account fields.
const sqlite::Exec<Account, bool> insert_restricted{
    "INSERT INTO new_user (id, username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p, restricted) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"};
// Read at version 6, where the table has the restricted column. The Account part is then written
// by insert unchanged.
const sqlite::Collect<std::tuple<Account, bool>> get_restricted_accounts{
    "SELECT id, username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p, restricted FROM user"};
const sqlite::Exec<Account> insert{
    "INSERT INTO new_user (id, username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)"};

// Every account starts unrestricted.
Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 5));
  // The table is rebuilt as new_user rather than altered in place, then replace_table swaps it for
  // user.
  VK_TRY(conn.exec_sql(layouts::create_user(layouts::User::U6, "new_user")));
  auto accounts = VK_TRY(conn.collect(get_accounts));
  VK_TRY(list_iter_result(
      [&](const Account& account) -> Result<> {
        // Each account is copied with its id, hash, salt and scrypt parameters, with restricted
        // set to false.
        VK_TRY(conn.exec(insert_restricted, account, false));
        return {};
      },
      accounts));
  VK_TRY(replace_table(conn, "user"));
  // Created after the swap. The rollback drops it with IF EXISTS, so a version-6 database without
  // this table still rolls back.
  VK_TRY(conn.exec_sql(vardek_db::schema::create_access_list));
  return set_version(conn, 6);
}

// Restricted accounts lose their restriction, and the access list goes.
Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 6));
  VK_TRY(conn.exec_sql(layouts::create_user(layouts::User::U2, "new_user")));
  auto accounts = VK_TRY(conn.collect(get_restricted_accounts));
  VK_TRY(list_iter_result(
      [&](const std::tuple<Account, bool>& row) -> Result<> {
        const auto& [account, restricted] = row;
        // Without the column, a restricted account becomes an ordinary one, so each such account
        // is logged by username as a warning.
        if (restricted)
          logging::warn(log_source(), "elevating privileges of restricted user {}", std::get<1>(account));
        VK_TRY(conn.exec(insert, account));
        return {};
      },
      accounts));
  VK_TRY(replace_table(conn, "user"));
  // Dropped after the user table is replaced, whether or not it held any entries.
  VK_TRY(conn.exec_sql("DROP TABLE IF EXISTS access_list"));
  return set_version(conn, 5);
}

}  // namespace

const Migration& migration() {
  static const Migration m{6, 5, "2021-06-08", "add access list", "remove access list", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210608
