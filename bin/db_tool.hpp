#pragma once
// The steps every vardek-db command shares: logging set-up, the one
// connection to the database file, and the error report with exit status 1.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/representation.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"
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
// Turns a statement's database error into a command failure.
template <typename T>
Outcome<T> db(sqlite::Result<T> r) {
  if (!r) return std::unexpected(Failure{r.error()});
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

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

namespace db_tool {

// Removes one build inside the caller's transaction: its directory, the
// store files that no other build's artifact rows hold, then its rows. Files
// that cannot be removed are logged and left; a rollback restores the rows
// but never the files.
sqlite::Result<void> delete_build(const std::filesystem::path& datadir, sqlite::Connection& conn,
                                  const std::string& job_name, representation::Id<representation::BuildTag> id,
                                  const base::Uuid& uuid);

// Removes the job with every build, tag and access-list row in one
// transaction. An unknown job is only logged.
Outcome<> job_remove(const std::string& datadir, const std::string& job_name);

// The three retention rules of vacuum.
struct OlderThan {
  base::Ptime cutoff;  // builds that finished at or before it go
};
struct ExceptLatest {
  std::int64_t n;  // the n newest builds stay
};
struct ExceptLatestSuccessful {
  std::int64_t n;  // the (n+1)-th newest successful build and what is newer stay
};
using Retention = std::variant<OlderThan, ExceptLatest, ExceptLatestSuccessful>;

struct VacuumArgs {
  std::string datadir;
  Retention rule;
  std::optional<std::string> platform;  // none: every platform
  std::vector<std::string> jobs;        // none: every job
};
// Each selected build is removed in a transaction of its own; the first
// failure stops the run and what was removed before stays removed.
Outcome<> vacuum(const VacuumArgs& args);

// The command-line values of vacuum, checked while the line is parsed: an
// RFC 3339 date-time in UTC, and a positive decimal integer.
std::expected<base::Ptime, std::string> cutoff_of_string(const std::string& text);
std::expected<std::int64_t, std::string> latest_n_of_string(const std::string& text);

}  // namespace db_tool

namespace db_tool {

// Warns for every build whose main binary differs from that of the first
// build found with the same input id.
Outcome<> verify_input_id(const std::string& datadir);
// Compares the files below the data directory with the artifact table and
// the builds' console and script paths.
Outcome<> verify_data_dir(const std::string& datadir);
// Checks the visualisation cache against the renderers' versions and the
// successful builds. No cachedir means <datadir>/_cache.
Outcome<> verify_cache_dir(const std::string& datadir, const std::optional<std::string>& cachedir);
// Writes the stored build as its upload record to dest ("-" for standard
// output), replacing an existing file whole.
Outcome<> extract_build(const std::string& datadir, const std::string& build, const std::string& dest);

}  // namespace db_tool
