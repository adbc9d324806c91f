#pragma once
// The steps every vardek-db command shares: logging set-up, the one
// connection to the database file, and the error report with exit status 1.
#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/log/log.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace db_tool {

// A command's failure: a message ("Error: %s") or a database error
// ("Database error: %a").
struct Msg {
  std::string text;
};
using Failure = std::variant<Msg, sqlite::Error>;
template <typename T = void>
using Outcome = std::expected<T, Failure>;

logging::Source& src();
void setup_log(logging::Level level);
// Opens <datadir>/vardek.sqlite3 and defers foreign-key checks to commit.
Outcome<std::unique_ptr<sqlite::Connection>> connect(const std::string& datadir, bool create);
// Prints the failure on standard error and gives the exit status.
int or_die(const Outcome<>& result);

// Creates the tables and indexes of the current schema in a new file.
Outcome<> migrate(const std::string& datadir);

}  // namespace db_tool

namespace db_tool {

// Writes "Password: " and reads one line from standard input, without its
// terminator. On a terminal the typed characters are not echoed; echo comes
// back on every path, Ctrl-C included. Throws when input ends first.
std::string read_password();

}  // namespace db_tool

namespace db_tool {

struct UserModArgs {
  std::string datadir;
  std::optional<std::int64_t> scrypt_n, scrypt_r, scrypt_p;
  std::string username;
  bool unrestricted = false;
};
enum class UserMod { Add, Update };

// user-add and user-update: hash the typed password and write the row.
Outcome<> user_mod(UserMod mode, const UserModArgs& args);
Outcome<> user_list(const std::string& datadir);
Outcome<> user_remove(const std::string& datadir, const std::string& username);
Outcome<> user_disable(const std::string& datadir, const std::string& username);
enum class Access { Add, Remove };
Outcome<> access_mod(Access mode, const std::string& datadir, const std::string& username, const std::string& job);

}  // namespace db_tool
