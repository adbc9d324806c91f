#pragma once
// The steps every vardek-db command shares: logging set-up, the one
// connection to the database file, the report of a failure with exit
// status 1, and the creation of a new database.
#include <memory>
#include <string>
#include <string_view>

#include "model/error.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace admin {

logging::Source& log_source();  // "vardek-db"
// Sends the tool's and the model's messages of the level and above to
// standard output.
void setup_log(logging::Level level);

// Opens <datadir>/vardek.sqlite3 and defers foreign-key checks to commit.
// Without create, a missing file is a database error.
model::Result<std::unique_ptr<sqlite::Connection>> connect(const std::string& datadir, bool create);

// The text that reports a failure on standard error: a database error is
// "Database error: <SQLite's text>", every other error "Error: <text>",
// where a message is its own text, a file error "error reading file <path>"
// and a missing value "value not found in database".
std::string failure_text(const model::Error& error);
// Prints the failure on standard error and gives the exit status: 0 or 1.
int or_die(const model::Result<>& result);

// Creates the tables and indexes of the current schema in a new file.
// Writes the data to standard output and flushes it; a failure (a closed
// pipe, a full disk) is an error naming standard output.
model::Result<> write_to_stdout(std::string_view data);

model::Result<> migrate(const std::string& datadir);

}  // namespace admin
