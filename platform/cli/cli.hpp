#pragma once
// Glue around CLI11 shared by the three programs: the exit statuses (124 for
// command-line errors, 125 for internal failures), the logging options and
// the manual shown by `help COMMAND`.
#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace cli {

// The project's version, which every program's --version prints.
extern const char* const version;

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

// Parses argv and runs `body`; returns the process's exit status. --version
// prints the project's version unless the program set its own. Parse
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

// An option that falls back to an environment variable. CLI11 would read
// and check such a variable for every command, chosen or not; here only the
// chosen command reads its own, and only when its option is absent.
struct EnvFallback {
  const CLI::Option* option;
  std::string variable;
  std::function<std::string(const std::string&)> check;  // CLI11's form: empty when fine
  std::function<void(const std::string&)> assign;
};

// Adds an option naming an existing directory, read from `variable` when
// absent, and records its fallback.
template <typename T>
CLI::Option* directory_option(CLI::App& app, std::vector<EnvFallback>& fallbacks, const std::string& names,
                              T& target, const std::string& doc, const std::string& text,
                              const std::string& variable) {
  CLI::Option* option = app.add_option(names, target, doc)->option_text(text)->check(check_existing_directory, "DIR");
  fallbacks.push_back({option, variable, check_existing_directory, [&target](const std::string& value) { target = value; }});
  return option;
}

// The chosen command's absent options take their variables' values, which
// must pass the option's own check (a UsageError otherwise). An empty value
// counts as unset.
void apply_environment(const std::vector<EnvFallback>& fallbacks);

// The environment variables a manual lists, each with its option.
using Variables = std::vector<std::pair<std::string, std::string>>;
void merge(Variables& into, const Variables& more);
// A manual's footer: the exit statuses, then the variables if any.
std::string manual_footer(const std::string& exit_statuses, const Variables& variables);

// `help`, `help TOPIC` or no command at all: prints the program's manual, or
// the manual of the sub-command named `topic`; any other topic is a usage
// error "<unknown_prefix><topic>".
int show_manual(CLI::App& app, const std::string& topic, const std::string& unknown_prefix);

// What every command of a tool on the data directory reads before its own
// options: the logging options and -d/--datadir, an existing directory
// that falls back to VARDEK_WEB_DATADIR, then to the built-in one.
struct DatadirCommand {
  LogOptions log;
  std::string datadir;
  std::vector<EnvFallback> fallbacks;
};
void add_datadir_options(CLI::App& app, DatadirCommand& command, const std::string& default_datadir,
                         const std::string& doc);
// Once the command is chosen: its variables (a UsageError for a bad value),
// then the log level its options ask for.
logging::Level apply(const DatadirCommand& command);

// The program's `help [TOPIC]` command.
struct HelpCommand {
  CLI::App* app = nullptr;
  std::string topic;
};
// Adds it to `app`, which then takes one command at most.
void add_help_command(CLI::App& app, HelpCommand& help, const std::string& doc, const std::string& topic_name,
                      const std::string& topic_doc, const std::string& footer);
// The manual `help` or no command at all asks for, as show_manual prints
// it; none when another command was chosen.
std::optional<int> answer_help(CLI::App& app, HelpCommand& help, const std::string& unknown_prefix);

}  // namespace cli
