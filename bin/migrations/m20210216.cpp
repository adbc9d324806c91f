#include "bin/migrations/m20210216.hpp"

#include "bin/migrations/layouts.hpp"

namespace m20210216 {

namespace {

using grej::Result;

// Both directions replace the table: the hashes of one scheme cannot be
// turned into the other's, so the accounts are created again with vardek-db.
Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 1));
  VK_TRY(grej::exec_all(conn, {"DROP TABLE user", layouts::create_user(layouts::User::U2)}));
  return grej::set_version(conn, 2);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 2));
  VK_TRY(grej::exec_all(conn, {"DROP TABLE user", layouts::create_user(layouts::User::U0)}));
  return grej::set_version(conn, 1);
}

}  // namespace

const grej::Migration& migration() {
  static const grej::Migration m{2, 1, "2021-02-16", "change to scrypt hashed passwords (NB: destructive!!)",
                                 "rollback scrypt hashed passwords (NB: destructive!!)", migrate, rollback};
  return m;
}

}  // namespace m20210216
