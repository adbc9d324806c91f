/*
 * Shared command-line plumbing on CLI11: common logging and data-directory options, environment
 * fallbacks, a help sub-command that prints manuals, and run, which parses and maps outcomes to
 * exit statuses. Option values land in the caller's structs during parsing. apply_environment must
 * run after the parse, since it fills only options the command line left out, and log_level then
 * reads the merged values. A UsageError thrown from the body, including one from an environment
 * check, is reported the same way as a parse error.
 */
#include "platform/cli/cli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace cli {

const char* const version = VARDEK_VERSION;

void add_log_options(CLI::App& app, LogOptions& opts, const std::string& group) {
  app.add_flag("-v,--verbose", opts.verbose,
               "Increase verbosity. Repeatable, but more than twice does not bring more.")
      ->group(group);
  app.add_option("--verbosity", opts.verbosity,
                 "Be more or less verbose. LEVEL must be one of quiet, error, warning, info or debug. Takes over -v.")
      ->option_text("LEVEL (absent=warning)")
      ->check(CLI::IsMember({"quiet", "error", "warning", "info", "debug"}))
      ->group(group);
  app.add_flag("-q,--quiet", opts.quiet, "Be quiet. Takes over -v and --verbosity.")->group(group);
}

// --quiet wins over --verbosity, which wins over -v. The IsMember check at parse time limits
// verbosity to the five names parse_level is given.
logging::Level log_level(const LogOptions& opts) {
  if (opts.quiet) return logging::Level::Quiet;
  if (!opts.verbosity.empty()) return *logging::parse_level(opts.verbosity);
  if (opts.verbose >= 2) return logging::Level::Debug;
  if (opts.verbose == 1) return logging::Level::Info;
  return logging::Level::Warning;
}

// An empty result means the directory exists; otherwise it is a message for the user.
std::string check_existing_directory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "no '" + path + "' directory";
  if (!S_ISDIR(st.st_mode)) return "'" + path + "' is not a directory";
  return {};
}

void apply_environment(const std::vector<EnvFallback>& fallbacks) {
  for (const EnvFallback& f : fallbacks) {
    // An option given on the command line ignores its environment variable.
    if (f.option->count() > 0) continue;
    const char* value = std::getenv(f.variable.c_str());
    // Unset and empty variables are both skipped.
    if (value == nullptr || *value == '\0') continue;
    // A bad value is a usage error that names the option.
    if (std::string problem = f.check(value); !problem.empty())
      throw UsageError(f.option->get_name() + ": " + problem);
    f.assign(value);
  }
}

// Appends entries that are not yet present, keeping their order; duplicates already in `into`
// stay.
void merge(Variables& into, const Variables& more) {
  for (const auto& v : more)
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
}

std::string manual_footer(const std::string& exit_statuses, const Variables& variables) {
  std::string text = "EXIT STATUS\n" + exit_statuses;
  if (variables.empty()) return text;
  text += "\n\nENVIRONMENT";
  for (const auto& [variable, option] : variables) text += "\n  " + variable + "  See option " + option + ".";
  return text;
}

// An empty topic prints the top-level manual. For a named topic, the last sub-command with that
// name is shown.
int show_manual(CLI::App& app, const std::string& topic, const std::string& unknown_prefix) {
  if (topic.empty()) {
    std::cout << manual(app);
    return exit_ok;
  }
  CLI::App* sub = nullptr;
  for (CLI::App* s : app.get_subcommands({}))
    if (s->get_name() == topic) sub = s;
  if (sub == nullptr) throw UsageError(unknown_prefix + topic);
  std::cout << manual(app, sub);
  return exit_ok;
}

std::string manual(CLI::App& app, CLI::App* sub) {
  // App::help() would describe the sub-command that was parsed (`help`);
  // the formatter describes the one asked for, named as it is typed.
  CLI::App* shown = sub == nullptr ? &app : sub;
  std::string name = shown->get_name();
  // Prefixes the parent names so that a sub-command appears as it is typed, such as "prog sub".
  for (const CLI::App* parent = shown->get_parent(); parent != nullptr; parent = parent->get_parent())
    name = parent->get_name() + " " + name;
  return shown->get_formatter()->make_help(shown, name, CLI::AppFormatMode::Normal);
}

namespace {

int usage_error(CLI::App& app, const std::string& message) {
  std::cerr << app.get_name() << ": " << message << "\n"
            << "Usage: " << app.get_name() << (app.get_subcommands({}).empty() ? " [OPTION]..." : " [COMMAND] ...")
            << "\n"
            << "Try '" << app.get_name() << " --help' for more information.\n";
  return exit_usage;
}

}  // namespace

int run(CLI::App& app, int argc, char** argv, const std::function<int()>& body) {
  // A program that declares no --version of its own (the renderers print
  // the version of the pages they write) gives the project's.
  if (app.get_version_ptr() == nullptr) app.set_version_flag("--version", version, "Show the version and exit.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return exit_ok;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return exit_ok;
  } catch (const CLI::ParseError& e) {
    // Exit code 0 covers requests such as --version: CLI11 prints its answer and the program
    // succeeds.
    if (e.get_exit_code() == 0) {
      app.exit(e);
      return exit_ok;
    }
    // An unknown sub-command shows up as a missing one; name it instead.
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !app.remaining().empty())
      return usage_error(app, "unknown command '" + app.remaining().front() + "'");
    return usage_error(app, e.what());
  }
  try {
    return body();
  } catch (const UsageError& e) {
    return usage_error(app, e.what());
  } catch (const std::exception& e) {
    // Any other exception is reported as an internal error with its own exit status.
    std::cerr << app.get_name() << ": internal error, uncaught exception:\n" << e.what() << "\n";
    return exit_internal;
  }
}

void add_datadir_options(CLI::App& app, DatadirCommand& command, const std::string& default_datadir,
                         const std::string& doc) {
  command.datadir = default_datadir;
  add_log_options(app, command.log);
  directory_option(app, command.fallbacks, "-d,--datadir", command.datadir, doc,
                   "DATA_DIR (absent=" + default_datadir + " or VARDEK_WEB_DATADIR env)", "VARDEK_WEB_DATADIR");
}

logging::Level apply(const DatadirCommand& command) {
  apply_environment(command.fallbacks);
  return log_level(command.log);
}

void add_help_command(CLI::App& app, HelpCommand& help, const std::string& doc, const std::string& topic_name,
                      const std::string& topic_doc, const std::string& footer) {
  // Zero or one sub-command may be given.
  app.require_subcommand(0, 1);
  help.app = app.add_subcommand("help", doc);
  help.app->add_option(topic_name, help.topic, topic_doc);
  help.app->footer(footer);
}

std::optional<int> answer_help(CLI::App& app, HelpCommand& help, const std::string& unknown_prefix) {
  // Answers only when no sub-command was given or help was the one parsed; otherwise it returns
  // nothing and the caller runs its command.
  if (!app.get_subcommands().empty() && !help.app->parsed()) return std::nullopt;
  return show_manual(app, help.topic, unknown_prefix);
}

}  // namespace cli
