#pragma once
// vardek-migrations' command line and the way every command runs its step:
// one connection to an existing database, foreign keys off, one transaction.
#include <expected>
#include <string>

#include "bin/migrations/grej.hpp"

namespace vardek_migrations {

inline constexpr int exit_connect = 1;  // the database could not be opened
inline constexpr int exit_step = 2;     // the step or its transaction failed

// Why a step did not run to its commit, with the exit status it ends the
// command with.
struct Failure {
  int status;
  model::Error error;
};

// Opens <datadir>/vardek.sqlite3 (never creating it), switches foreign-key
// enforcement off and runs the action in one transaction: committed when it
// succeeds, rolled back when it fails.
std::expected<void, Failure> run_action(const grej::Action& action, const std::string& datadir);

// run_action, then "Database error: <error>" on standard error; gives the
// exit status (0, 1 or 2).
int do_database_action(const grej::Action& action, const std::string& datadir);

// Parses argv and runs the chosen command; gives the exit status.
// default_datadir is --datadir's value when neither the option nor
// VARDEK_WEB_DATADIR gives one.
int run_command_line(int argc, char** argv, const std::string& default_datadir);

}  // namespace vardek_migrations
