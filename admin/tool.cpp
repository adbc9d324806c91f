/*
 * Holds the helpers every command uses: the tool's log source, logging set-up, opening the
 * database, turning a failed result into text and an exit status, creating the schema, and writing
 * to standard output. connect opens the database for every helper here, and migrate calls it with
 * creation allowed.
 */
#include "admin/tool.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "db/vardek_db.hpp"

namespace admin {

logging::Source& log_source() {
  // As a function-local static, the source is registered only once, on the first call.
  static logging::Source& s = logging::source("vardek-db", "Vardek database tool");
  return s;
}

void setup_log(logging::Level level) {
  // A source takes the level only if it exists by now: register the tool's
  // own and the model's, whose console parser warns.
  log_source();
  model::log_source();
  logging::set_all_levels(level);
  logging::set_reporter(logging::console_reporter("vardek-db", false));
  std::string name(logging::level_name(level));
  // The level's name is lower-cased for the debug line, so "DEBUG" becomes "debug".
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  logging::debug(log_source(), "Set log level {}", name);
}

model::Result<std::unique_ptr<sqlite::Connection>> connect(const std::string& datadir, bool create) {
  auto conn = VK_TRY(sqlite::Connection::open(vardek_db::database_path(datadir), create));
  VK_TRY(conn->exec(vardek_db::defer_foreign_keys));
  return conn;
}

std::string failure_text(const model::Error& error) {
  if (const auto* d = std::get_if<sqlite::Error>(&error)) return "Database error: " + sqlite::describe(*d);
  return "Error: " + model::error_text(error);
}

int or_die(const model::Result<>& result) {
  if (result) return 0;
  std::cerr << failure_text(result.error()) << "\n";
  return 1;
}

model::Result<> migrate(const std::string& datadir) {
  auto conn = VK_TRY(connect(datadir, true));
  // Statements run in the order migrate() returns them. No transaction wraps them, so the first
  // failure stops the run and leaves the earlier statements applied.
  for (const auto& statement : vardek_db::migrate()) {
    logging::debug(log_source(), "Executing migration query: {}", statement);
    VK_TRY(conn->exec_sql(statement));
  }
  return {};
}

model::Result<> write_to_stdout(std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
    return model::message(fmt::format("standard output: {}", std::strerror(errno)));
  return {};
}

}  // namespace admin
