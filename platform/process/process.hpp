#pragma once
// Running external commands with an argument vector (never through a shell
// string unless the caller builds one on purpose).
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace process {

struct Exited { int code; };
struct Signalled { int signal; };
using Status = std::variant<Exited, Signalled>;

struct Outcome {
  Status status;
  std::string out;  // everything the command wrote on standard output
};

// Runs argv[0] (looked up on the search path), waits for it and collects its
// standard output; standard input is /dev/null, standard error is inherited.
std::expected<Outcome, std::string> run(const std::vector<std::string>& argv);

// Runs the command and returns its trimmed standard output when it exits 0;
// otherwise an error text that says what happened.
std::expected<std::string, std::string> read_output(const std::vector<std::string>& argv);

// Starts the command detached and does not wait for it; the child is reaped
// without blocking the caller.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

std::string describe(const Status& s);  // "exited with 3", "killed by signal 9"

}  // namespace process
