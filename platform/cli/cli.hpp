#pragma once
// Glue around CLI11 shared by the three programs: the exit statuses (124 for
// command-line errors, 125 for internal failures), the logging options and
// the manual shown by `help COMMAND`.
#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

#include "platform/log/log.hpp"

namespace cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_error = 1;
inline constexpr int exit_usage = 124;
inline constexpr int exit_internal = 125;

// A usage error raised by a command after parsing (exit status 124).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LogOptions {
  int verbose = 0;
  bool quiet = false;
  std::string verbosity;  // empty when not given
};

// -v/--verbose, -q/--quiet and --verbosity=LEVEL, in the given help group.
void add_log_options(CLI::App& app, LogOptions& opts, const std::string& group = "Options");
// -q wins, then --verbosity, then the count of -v (none: warning).
logging::Level log_level(const LogOptions& opts);

// Parses argv and runs `body`; returns the process's exit status. Parse
// errors print the parser's message and the usage line on standard error
// (124); --help prints the manual (0); an exception escaping `body` is an
// internal failure (125).
int run(CLI::App& app, int argc, char** argv, const std::function<int()>& body);

// The manual of the program or of one of its sub-commands: the usage line
// with the command as typed ("prog sub [OPTIONS] ARG"), the options and the
// footer.
std::string manual(CLI::App& app, CLI::App* sub = nullptr);

// Option value checks in CLI11's form: an empty string means the value is fine.
std::string check_existing_directory(const std::string& path);

}  // namespace cli
