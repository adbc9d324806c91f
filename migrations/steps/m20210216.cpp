// 1 -> 2: scrypt password hashes; every account is dropped.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210216 {

namespace {


// Both directions replace the table: the hashes of one scheme cannot be
// turned into the other's, so the accounts are created again with vardek-db.
Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 1));
  VK_TRY(exec_all(conn, {"DROP TABLE user", layouts::create_user(layouts::User::U2)}));
  return set_version(conn, 2);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 2));
  VK_TRY(exec_all(conn, {"DROP TABLE user", layouts::create_user(layouts::User::U0)}));
  return set_version(conn, 1);
}

}  // namespace

const Migration& migration() {
  static const Migration m{.new_version = 2,
                           .old_version = 1,
                           .identifier = "2021-02-16",
                           .migrate_doc = "change to scrypt hashed passwords (NB: destructive!!)",
                           .rollback_doc = "rollback scrypt hashed passwords (NB: destructive!!)",
                           .migrate = migrate,
                           .rollback = rollback,
                           .destructive = true};
  return m;
}

}  // namespace migrations::steps::m20210216
