#pragma once
// How every command runs its step: one connection to an existing database,
// foreign keys off, one transaction; the files the step hands back are
// removed once it has committed.
#include <expected>
#include <string>

#include "migrations/framework.hpp"

namespace migrations {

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
std::expected<void, Failure> run_action(const Action& action, const std::string& datadir);

// run_action, then "Database error: <error>" on standard error; gives the
// exit status (0, 1 or 2).
int do_database_action(const Action& action, const std::string& datadir);

}  // namespace migrations
