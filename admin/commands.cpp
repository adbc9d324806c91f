/*
 * Builds the vardek-db command line from one table of commands and runs the one chosen. Each
 * entry's declare function adds a sub-command's options to a CLI11 app and returns an Action
 * closure that reads the parsed values only when it runs. Those values live either behind
 * shared_ptrs the closure holds or in a Bound's Common, and Bounds sit in a std::list so their
 * addresses stay fixed while CLI11 writes to them. After parsing, run_command_line answers help
 * first, then runs the one parsed sub-command with logging set up from its Common, and hints at
 * --datadir when it fails on the default data directory.
 */
#include "admin/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/checks.hpp"
#include "admin/extract.hpp"
#include "admin/gc.hpp"
#include "admin/keys.hpp"
#include "admin/retention.hpp"
#include "admin/tool.hpp"
#include "admin/users.hpp"
#include "db/vardek_db.hpp"
#include "platform/cli/cli.hpp"

namespace admin {

namespace {

// What every command reads before its own options.
struct Common : cli::DatadirCommand {
  // Starts as defaults.configdir, set by declare before any option is added.
  std::string configdir;  // read by the commands that declare --configdir
};

using Action = std::function<model::Result<>(const Common&)>;

// A command being declared: its sub-command and the options it reads from
// the environment too.
struct Declaring {
  // The sub-command being declared; options added here bind to it.
  CLI::App& app;
  // The Bound's Common, where the shared options land and where environment fallbacks are
  // recorded.
  Common& common;

  // --configdir, where the keys of signed statements are kept.
  void configdir_option() {
    // The help text shows the default held at declaration time; a value naming no existing
    // directory is rejected while parsing.
    app.add_option("-c,--configdir", common.configdir, "Configuration directory (the keys of signed statements).")
        ->option_text("CONFIG_DIR (absent=" + common.configdir + ")")
        ->check(cli::check_existing_directory);
  }

  // An option naming an existing directory, read from `variable` when absent.
  template <typename T>
  void directory_option(const std::string& names, T& target, const std::string& doc, const std::string& text,
                        const std::string& variable) {
    // The fallback is recorded in common.fallbacks, which declare later reads to list the
    // command's environment variables in its help footer.
    cli::directory_option(app, common.fallbacks, names, target, doc, text, variable);
  }
};

using Declare = std::function<Action(Declaring&)>;

// One entry of the table: a command, or a group of commands (vacuum).
struct Command {
  std::string name;
  std::string doc;
  // Adds the command's own options and arguments, after the logging
  // options and --datadir, and gives the action that reads their values.
  Declare declare;
  // Non-empty only for a group; a group's own declare is left empty and never called.
  std::vector<Command> commands;  // a group's own entries
};

// A required positional argument, read when the action runs.
std::shared_ptr<std::string> required_argument(CLI::App& app, const std::string& name, const std::string& doc) {
  // Held through a shared_ptr because the declaring function returns before parsing; the Action
  // copies the pointer, keeping the string alive until it runs.
  auto value = std::make_shared<std::string>();
  app.add_option(name, *value, doc)->required();
  return value;
}

Declare on_datadir(model::Result<> (*run)(const std::string& datadir)) {
  // For commands that need nothing but the data directory; no options are added.
  return [run](Declaring&) -> Action { return [run](const Common& c) { return run(c.datadir); }; };
}

Declare on_username(model::Result<> (*run)(const std::string& datadir, const std::string& username)) {
  return [run](Declaring& d) -> Action {
    auto username = required_argument(d.app, "USERNAME", "Username.");
    return [run, username](const Common& c) { return run(c.datadir, *username); };
  };
}

Declare user_mod_command(UserMod mode) {
  return [mode](Declaring& d) -> Action {
    // Shared for the same reason as required_argument: the options write into it during parsing
    // and the Action reads it afterwards.
    auto args = std::make_shared<UserModArgs>();
    d.app.add_option("--scrypt-n", args->scrypt_n, "scrypt n parameter.");
    d.app.add_option("--scrypt-r", args->scrypt_r, "scrypt r parameter.");
    d.app.add_option("--scrypt-p", args->scrypt_p, "scrypt p parameter.");
    d.app.add_option("USERNAME", args->username, "Username.")->required();
    d.app.add_flag("--unrestricted", args->unrestricted, "Unrestricted user.");
    return [mode, args](const Common& c) { return user_mod(mode, c.datadir, *args); };
  };
}

Declare access_command(Access mode) {
  return [mode](Declaring& d) -> Action {
    auto username = required_argument(d.app, "USERNAME", "Username.");
    auto job = required_argument(d.app, "JOB", "Job.");
    return [mode, username, job](const Common& c) { return access_mod(mode, c.datadir, *username, *job); };
  };
}

Action key_generate_command(Declaring& d) {
  d.configdir_option();
  // False unless --force is given.
  auto force = std::make_shared<bool>(false);
  d.app.add_flag("--force", *force, "Replace the signing key; its public key stays published.");
  return [force](const Common& c) { return key_generate(c.configdir, *force); };
}

Action key_list_command(Declaring& d) {
  d.configdir_option();
  return [](const Common& c) { return key_list(c.configdir); };
}

Action user_key_add_command(Declaring& d) {
  d.configdir_option();
  auto username = required_argument(d.app, "USERNAME", "Username.");
  auto file = required_argument(d.app, "FILE", "The public key, PEM (Ed25519).");
  return [username, file](const Common& c) { return user_key_add(c.datadir, c.configdir, *username, *file); };
}

Action user_remove_command(Declaring& d) {
  d.configdir_option();
  auto username = required_argument(d.app, "USERNAME", "Username.");
  return [username](const Common& c) { return user_remove_with_keys(c.datadir, c.configdir, *username); };
}

Action user_key_list_command(Declaring& d) {
  d.configdir_option();
  auto username = required_argument(d.app, "USERNAME", "Username.");
  return [username](const Common& c) { return user_key_list(c.configdir, *username); };
}

Action user_key_remove_command(Declaring& d) {
  d.configdir_option();
  auto username = required_argument(d.app, "USERNAME", "Username.");
  auto keyid = required_argument(d.app, "KEYID", "The key's id, as user-key-list shows it.");
  return [username, keyid](const Common& c) { return user_key_remove(c.configdir, *username, *keyid); };
}

Action verify_data_dir_command(Declaring& d) {
  d.configdir_option();
  return [](const Common& c) { return verify_data_dir(c.datadir, c.configdir); };
}

Action job_remove_command(Declaring& d) {
  auto job = required_argument(d.app, "JOBNAME", "Jobname.");
  return [job](const Common& c) { return job_remove(c.datadir, *job); };
}

Action verify_cache_dir_command(Declaring& d) {
  // Stays empty when neither --cachedir nor VARDEK_WEB_CACHEDIR is set, so verify_cache_dir falls
  // back to the directory below the data directory.
  auto cachedir = std::make_shared<std::optional<std::string>>();
  d.directory_option("--cachedir", *cachedir, "Cache directory.",
                     "CACHE_DIR (absent=<datadir>/_cache or VARDEK_WEB_CACHEDIR env)", "VARDEK_WEB_CACHEDIR");
  return [cachedir](const Common& c) { return verify_cache_dir(c.datadir, *cachedir); };
}

Action visualisation_inputs_command(Declaring& d) {
  auto uuid = std::make_shared<std::optional<std::string>>();
  d.app.add_option("--uuid", *uuid, "Only the build with this uuid.")->option_text("UUID");
  return [uuid](const Common& c) { return visualisation_inputs(c.datadir, *uuid); };
}

Action extract_build_command(Declaring& d) {
  auto dest = std::make_shared<std::optional<std::string>>();
  d.app.add_option("--dest", *dest, "path to write build file")
      ->option_text("FILE|- (absent=BUILD.exec in the working directory; - is standard output)");
  auto build = required_argument(d.app, "BUILD", "Build uuid.");
  return [dest, build](const Common& c) { return extract_build(c.datadir, *build, *dest); };
}

Action gc_command(Declaring& d) {
  auto args = std::make_shared<GcArgs>();
  // --delete sets `remove`; without it gc only lists.
  d.app.add_flag("--delete", args->remove, "Remove what is found instead of listing it.");
  // capture_default_str shows GcArgs' initial grace in the help; a negative value is a command
  // line error.
  d.app.add_option("--grace", args->grace_seconds,
                   "Seconds during which a new entry is left alone: it may belong to an upload in progress.")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  return [args](const Common& c) { return gc(c.datadir, *args); };
}

using RuleParser = std::function<std::expected<Retention, std::string>(const std::string&)>;

// Turns a parser of one rule's value into a parser of a Retention: a parse error passes through as
// the text, a value is wrapped in Rule.
template <typename Rule, typename Parse>
RuleParser rule_parser(Parse parse) {
  return [parse](const std::string& text) -> std::expected<Retention, std::string> { return Rule{VK_TRY(parse(text))}; };
}

// A retention rule: --platform, any number of --job, and the rule's value,
// checked while the line is parsed.
Declare vacuum_command(const std::string& positional, const std::string& positional_doc, RuleParser rule) {
  return [positional, positional_doc, rule](Declaring& d) -> Action {
    auto platform = std::make_shared<std::optional<std::string>>();
    auto jobs = std::make_shared<std::vector<std::string>>();
    auto value = std::make_shared<std::string>();
    d.app.add_option("--platform", *platform, "Platform.")->option_text("PLATFORM");
    // One value per --job, so that a following positional is never taken for a job.
    d.app.add_option("--job", *jobs, "Job(s). Can be passed multiple times.")
        ->option_text("JOB")
        ->allow_extra_args(false);
    // The check runs the rule parser while the line is parsed, so a bad value is rejected before
    // any action runs; an empty string tells CLI11 the value passed.
    d.app.add_option(positional, *value, positional_doc)->required()->check([rule](const std::string& text) {
      auto parsed = rule(text);
      return parsed ? std::string{} : parsed.error();
    });
    return [rule, platform, jobs, value](const Common& c) {
      // The value is parsed again here from the text the check already accepted.
      return vacuum(c.datadir, VacuumArgs{*rule(*value), *platform, *jobs});
    };
  };
}

// In the order the manual lists them.
const std::vector<Command>& command_table() {
  // Appended to each vacuum sub-command's description.
  const std::string by_default = " By default all jobs are vacuumed, unless any jobs are specified using --job.";
  // Built once; each Declare inside it is called afresh for every command-line run by declare.
  static const std::vector<Command> table = {
      {"migrate", "create database and add tables", on_datadir(migrate), {}},
      {"user-add", "add a user", user_mod_command(UserMod::Add), {}},
      {"user-update", "update a user password", user_mod_command(UserMod::Update), {}},
      {"user-remove", "remove a user and the keys registered for it", user_remove_command, {}},
      {"user-list", "list all users", on_datadir(user_list), {}},
      {"user-disable", "disable a user", on_username(user_disable), {}},
      {"access-add", "grant access to user and job", access_command(Access::Add), {}},
      {"access-remove", "remove access to user and job", access_command(Access::Remove), {}},
      {"job-remove", "remove job and its associated builds and artifacts", job_remove_command, {}},
      {"key-generate", "make the server's Ed25519 key pair for signed build statements; prints its key id",
       key_generate_command, {}},
      {"key-list", "list the server's published keys: key id, algorithm, since when (and which one signs)",
       key_list_command, {}},
      {"user-key-add", "register a user's public key (PEM, Ed25519) for the statements their builders sign",
       user_key_add_command, {}},
      {"user-key-list", "list the key ids registered for a user", user_key_list_command, {}},
      {"user-key-remove", "remove a key registered for a user", user_key_remove_command, {}},
      {"verify-input-id", "verify that the main binary hash of all builds with the same input are equal",
       on_datadir(verify_input_id), {}},
      {"verify-data-dir",
       "verify that the data directory is consistent with the build_artifact table, and that every stored "
       "statement verifies",
       verify_data_dir_command, {}},
      {"verify-cache-dir", "verify the cache directory", verify_cache_dir_command, {}},
      {"visualisation-inputs",
       "print the inputs of the build pages' visualisations, a line \"KIND SHA256\" each (what batch-viz.sh "
       "renders)",
       visualisation_inputs_command, {}},
      {"gc",
       "list the store files, build directories and staging directories that no row accounts for (left by "
       "interrupted uploads or removals); remove them with --delete",
       gc_command, {}},
      {"extract-build", "extract a build from the database", extract_build_command, {}},
      {"vacuum",
       "Remove old builds",
       {},
       {
           {"older-than", "Remove builds older than a date." + by_default,
            vacuum_command("OLDER-THAN", "cut-off date-time", rule_parser<OlderThan>(parse_cutoff)), {}},
           {"except-latest", "Remove all builds except for the latest N builds (successful or not)." + by_default,
            vacuum_command("LATEST-N", "latest N", rule_parser<ExceptLatest>(parse_latest_n)), {}},
           {"except-latest-successful",
            "Remove all builds except for builds newer than the Nth latest successful build." + by_default,
            vacuum_command("LATEST-N", "latest N successful", rule_parser<ExceptLatestSuccessful>(parse_latest_n)),
            {}},
       }},
  };
  return table;
}

// A declared command, ready to run when chosen.
struct Bound {
  // Compared after parsing to find which sub-command ran.
  CLI::App* app = nullptr;
  Common common;
  Action action;
};

using cli::Variables;

std::string manual_footer(const Variables& variables) {
  return cli::manual_footer(
      "  0 on success; 1 on a reported error; 124 on command line parsing errors;\n"
      "  125 on unexpected internal errors (bugs).",
      variables);
}

// Adds the command (or group) below `parent`; gives the variables it reads.
Variables declare(CLI::App& parent, const Command& command, const Defaults& defaults, std::list<Bound>& bound) {
  const std::string& default_datadir = defaults.datadir;
  CLI::App* app = parent.add_subcommand(command.name, command.doc);
  Variables variables;
  if (!command.commands.empty()) {
    // A group requires exactly one of its entries; it gets no Bound itself, and its footer lists
    // the variables of all its entries.
    app->require_subcommand(1);
    for (const Command& sub : command.commands) cli::merge(variables, declare(*app, sub, defaults, bound));
    app->footer(manual_footer(variables));
    return variables;
  }
  // emplace_back into a std::list leaves earlier elements in place, which the options bound to
  // b.common rely on.
  Bound& b = bound.emplace_back();
  b.app = app;
  // Set before the command's own options, so configdir_option can show it as the default.
  b.common.configdir = defaults.configdir;
  // Data directory and logging options come before the command's own, as the declare field
  // requires.
  cli::add_datadir_options(*app, b.common, default_datadir, "Data directory.");
  Declaring declaring{*app, b.common};
  b.action = command.declare(declaring);
  // Pairs each environment variable with its option's name for this command's help footer.
  for (const cli::EnvFallback& f : b.common.fallbacks) variables.emplace_back(f.variable, f.option->get_name());
  app->footer(manual_footer(variables));
  return variables;
}

// A command that fails on the built-in data directory without a database
// there most likely wants one kept elsewhere: say how to name it.
void hint_at_datadir(const std::string& datadir, const std::string& default_datadir) {
  // Only the built-in data directory with an unreadable database file is hinted at; a datadir
  // given explicitly, or a readable database, is left silent.
  if (datadir != default_datadir || ::access(vardek_db::database_path(datadir).c_str(), R_OK) == 0) return;
  std::cerr << "No database could be opened in " << datadir
            << ", the default data directory: name another with --datadir DIR or the variable VARDEK_WEB_DATADIR "
               "(vardek-db migrate --datadir DIR creates a database there).\n";
}

int run_bound(const Bound& b, const std::string& default_datadir) {
  // Logging is set up from the parsed common options before the action runs.
  setup_log(cli::apply(b.common));
  const int status = or_die(b.action(b.common));
  // The hint follows the error, and only on a nonzero status.
  if (status != cli::exit_ok) hint_at_datadir(b.common.datadir, default_datadir);
  return status;
}

}  // namespace

int run_command_line(int argc, char** argv, const Defaults& defaults) {
  const std::string& default_datadir = defaults.datadir;
  CLI::App app{"Vardek database command", "vardek-db"};
  cli::HelpCommand help;
  cli::add_help_command(app, help, "Vardek database help", "COMMAND", "Command to get help on", manual_footer({}));

  std::list<Bound> bound;  // CLI11 holds the addresses of their values
  Variables variables;
  // The top-level footer lists the variables of every command.
  for (const Command& command : command_table()) cli::merge(variables, declare(app, command, defaults, bound));
  app.footer(manual_footer(variables));

  return cli::run(app, argc, argv, [&]() -> int {
    // A help request, or an unknown command named to help, is answered before any command runs.
    if (auto manual = cli::answer_help(app, help, "Unknown command: ")) return *manual;
    // Only leaf commands have a Bound, so a parsed group is found through its parsed entry.
    for (const Bound& b : bound)
      if (b.app->parsed()) return run_bound(b, default_datadir);
    // No command was chosen, and nothing runs.
    return cli::exit_ok;
  });
}

}  // namespace admin
