/*
 * Builds the vardek-migrations command line: a help command, a "migrate-" and a "rollback-"
 * subcommand for each catalogued migration, one subcommand for each fixup, and `upgrade`. Each
 * `Bound` ties a subcommand to the option storage CLI11 fills and to the action it runs. After
 * parsing, the callback runs help, then upgrade, then the first parsed bound subcommand. `upgrade`
 * reads the database's application id and version, plans a chain of forward steps, asks about
 * destructive ones, writes a backup and then runs the steps one at a time.
 */
#include "migrations/command_line.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <list>
#include <map>
#include <optional>

#include "migrations/catalogue.hpp"
#include "migrations/run.hpp"
#include "platform/cli/cli.hpp"

namespace migrations {

namespace {

// Both sources are created before `set_all_levels` runs; the console reporter labels its output
// "vardek-migrations".
void setup_log(logging::Level level) {
  log_source();
  model::log_source();
  logging::set_all_levels(level);
  logging::set_reporter(logging::console_reporter("vardek-migrations", false));
}

// What every command but help reads.
using Common = cli::DatadirCommand;

void add_common_options(CLI::App& app, Common& common, const std::string& default_datadir) {
  cli::add_datadir_options(app, common, default_datadir, "data directory containing vardek.sqlite3 and data files");
}

// Once the command is chosen: its variables, then the log level.
void apply_common(const Common& common) { setup_log(cli::apply(common)); }

// CLI11 keeps the addresses of `common` and `option_values`, so a `Bound` must never move once
// declared.
struct Bound {
  CLI::App* app = nullptr;
  Common common;
  Action action;
  std::vector<std::string> option_values;  // the step option's, if the step has one
};

// A step option on a command; each use adds one value, checked on its own.
void add_step_option(CLI::App& app, const StepOption& option, std::vector<std::string>& values) {
  // With extra arguments disallowed, each use of the option takes exactly one value and `check`
  // validates each value separately.
  app.add_option(option.name, values, option.doc)
      ->type_name(option.value_name)
      ->check(option.check)
      ->allow_extra_args(false);
}

std::string manual_footer(const cli::Variables& variables) {
  return cli::manual_footer(
      "  0 on success; 1 when the database cannot be opened; 2 when the step fails (the database is\n"
      "  rolled back); 124 on command line parsing errors; 125 on unexpected internal errors (bugs).",
      variables);
}

// `emplace_back` on a `std::list` never relocates earlier elements, so the returned reference
// stays valid as more commands are declared.
Bound& declare(CLI::App& app, const std::string& name, const std::string& doc, const Action& action,
               const std::string& default_datadir, std::list<Bound>& bound) {
  Bound& b = bound.emplace_back();
  b.app = app.add_subcommand(name, doc);
  b.action = action;
  add_common_options(*b.app, b.common, default_datadir);
  b.app->footer(manual_footer({{"VARDEK_WEB_DATADIR", "--datadir"}}));
  return b;
}

// The forward and backward commands of a migration.
void declare_actions(CLI::App& app, const Migration& m, const std::string& default_datadir,
                     std::list<Bound>& bound) {
  // For example, identifier "2021-02-02" gives the subcommand "migrate-2021-02-02", whose help
  // text shows the old and new versions.
  Bound& forward = declare(app, "migrate-" + m.identifier,
                           fmt::format("{} (DB version {} -> {})", m.migrate_doc, m.old_version, m.new_version),
                           m.migrate, default_datadir, bound);
  if (m.migrate_option) {
    add_step_option(*forward.app, *m.migrate_option, forward.option_values);
    // The values are read when the command runs, after parsing.
    forward.action = [&forward, &option = *m.migrate_option](const std::string& datadir, sqlite::Connection& conn) {
      return option.step(forward.option_values)(datadir, conn);
    };
  }
  // The backward command uses `m.rollback` as it is; step options apply only to forward steps.
  declare(app, "rollback-" + m.identifier,
          fmt::format("{} (DB version {} -> {})", m.rollback_doc, m.new_version, m.old_version), m.rollback,
          default_datadir, bound);
}

// The common settings are applied first, so environment variables and the log level are in force
// before the database is opened.
int run_bound(const Bound& b) {
  apply_common(b.common);
  return do_database_action(b.action, b.common.datadir);
}

// `upgrade`: every forward step from the database's version to the current
// one, each run as its own command would run it.
struct Upgrade {
  CLI::App* app = nullptr;
  Common common;
  bool no_backup = false;
  bool yes = false;
  // One vector per migration that has a step option, so the same option name can feed several
  // steps.
  std::map<std::string, std::vector<std::string>> option_values;  // by step identifier
};

// The index each index-only step creates: their versions cannot tell
// whether they ran, the index can.
const std::map<std::string, std::string>& index_of_step() {
  // Only these two identifiers are checked for an existing index before they run.
  static const std::map<std::string, std::string> table = {{"2021-02-02", "job_build_idx"},
                                                           {"2021-04-27", "idx_build_job_start"}};
  return table;
}

// Yields true when sqlite_master has an index with the given name.
const sqlite::Find<bool, std::string> index_exists{
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?)"};
// The target path is bound as a parameter rather than pasted into the SQL.
const sqlite::Exec<std::string> vacuum_into{"VACUUM INTO ?"};

std::string step_label(const Migration& m) {
  return fmt::format("migrate-{} (DB version {} -> {})", m.identifier, m.old_version, m.new_version);
}

int report(int status, const std::string& text) {
  std::cerr << text << "\n";
  return status;
}

// The forward steps from `version` to the current one, in catalogue order.
std::vector<const Migration*> plan_from(std::int64_t version) {
  // Walks the catalogue in order, taking each step whose old version is the version reached so
  // far; with steps 3→4 and 4→5 and current version 5, starting at 3 yields both.
  std::vector<const Migration*> plan;
  for (const Migration* m : catalogue::migrations()) {
    if (m->old_version != version) continue;
    plan.push_back(m);
    version = m->new_version;
  }
  // A chain that stops short of the current version gives an empty plan, which the caller reports
  // as no path.
  if (version != vardek_db::current_version) plan.clear();
  return plan;
}

// Destructive steps run only when --yes was given or the user, asked on
// the terminal, agrees.
bool confirmed(const Migration& m, bool yes) {
  if (yes) return true;
  // Without a terminal on stdin the step is refused without asking, so unattended runs need --yes.
  if (::isatty(STDIN_FILENO) != 1) return false;
  std::cout << step_label(m) << ": " << m.migrate_doc << ". Run it? [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  // Only "y", "Y" and "yes" count as agreement; end of input leaves `answer` empty, which refuses.
  return answer == "y" || answer == "Y" || answer == "yes";
}

// "vardek.sqlite3.<version>.<UTC time>.bak" beside the database.
std::string backup_path(const std::string& datadir, std::int64_t version) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  // The stamp has one-second resolution, so two backups in the same second get the same name;
  // `backup` refuses rather than overwrite.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return fmt::format("{}.{}.{}.bak", vardek_db::database_path(datadir), version, stamp);
}

// A copy of the whole database, made by SQLite (VACUUM INTO) so that it is
// consistent; a failed copy is removed.
model::Result<std::string> backup(sqlite::Connection& conn, const std::string& datadir, std::int64_t version) {
  const std::string path = backup_path(datadir, version);
  if (::access(path.c_str(), F_OK) == 0) return model::message(fmt::format("backup file {} exists already", path));
  // On failure the partly written file is removed before the error is returned.
  if (auto done = conn.exec(vacuum_into, path); !done) {
    ::unlink(path.c_str());
    return model::message(fmt::format("backup to {} failed: {}", path, sqlite::describe(done.error())));
  }
  return path;
}

// Why upgrade leaves a database alone, if it does: not one of ours, or
// newer than this program.
std::optional<std::string> foreign_or_newer(std::int32_t application_id, std::int64_t version) {
  // Version 0 is the one schema without the application id.
  if (application_id != vardek_db::application_id && !(application_id == 0 && version == 0))
    return fmt::format("application id {} is not that of a vardek database ({})", application_id,
                       vardek_db::application_id);
  // A version above `current_version` is refused, since no step here knows it.
  if (version > vardek_db::current_version)
    return fmt::format("version {} is newer than this program knows ({})", version, vardek_db::current_version);
  return std::nullopt;
}

// Runs the plan's steps one by one, each in its own transaction; stops at
// the first that fails.
int run_plan(const Upgrade& u, const std::vector<const Migration*>& plan, sqlite::Connection& conn,
             std::int64_t reached) {
  for (const Migration* m : plan) {
    const std::string label = step_label(*m);
    // For the index-only steps, an existing index means the step already ran and it is skipped.
    if (auto index = index_of_step().find(m->identifier); index != index_of_step().end()) {
      auto exists = conn.find(index_exists, index->second);
      if (!exists) return report(exit_step, "Database error: " + sqlite::describe(exists.error()));
      if (*exists) {
        std::cout << label << ": skipped, index " << index->second << " exists already" << std::endl;
        continue;
      }
    }
    // A step whose option was never given gets an empty list of values.
    const auto values = u.option_values.find(m->identifier);
    const Action action =
        forward_step(*m, values == u.option_values.end() ? std::vector<std::string>{} : values->second);
    // Steps before this one stay committed, so the message names the version the database has
    // actually reached.
    if (auto done = run_action(action, u.common.datadir); !done)
      return report(done.error().status, fmt::format("Database error: {}: {}; the database is at version {}", label,
                                                     model::error_text(done.error().error), reached));
    std::cout << label << ": done" << std::endl;
    // `reached` advances only after the step has succeeded.
    reached = m->new_version;
  }
  return cli::exit_ok;
}

int run_upgrade(const Upgrade& u) {
  apply_common(u.common);
  const std::string& datadir = u.common.datadir;
  // Failing to open the database is the one case answered with `exit_connect`.
  auto conn = sqlite::Connection::open(vardek_db::database_path(datadir), false);
  if (!conn) return report(exit_connect, "Database error: " + sqlite::describe(conn.error()));
  auto application_id = (*conn)->find(vardek_db::get_application_id);
  if (!application_id) return report(exit_step, "Database error: " + sqlite::describe(application_id.error()));
  auto version = (*conn)->find(vardek_db::get_version);
  if (!version) return report(exit_step, "Database error: " + sqlite::describe(version.error()));
  if (auto refused = foreign_or_newer(*application_id, *version))
    return report(exit_step, "Database error: " + *refused);
  if (*version == vardek_db::current_version) {
    std::cout << fmt::format("The database is at version {} already: nothing to do\n", *version);
    return cli::exit_ok;
  }
  const auto plan = plan_from(*version);
  if (plan.empty())
    return report(exit_step, fmt::format("Database error: no chain of migrations leads from version {} to {}",
                                         *version, vardek_db::current_version));
  // Every destructive step is confirmed before any change or backup, so a refusal anywhere leaves
  // the database untouched.
  for (const Migration* m : plan)
    if (m->destructive && !confirmed(*m, u.yes))
      return report(exit_step, fmt::format("Error: {} deletes data ({}); nothing was changed. Run upgrade with "
                                           "--yes to allow it",
                                           step_label(*m), m->migrate_doc));
  // The backup is named after the starting version, which is the state it holds.
  if (!u.no_backup) {
    auto path = backup(**conn, datadir, *version);
    if (!path) return report(exit_step, "Database error: " + model::error_text(path.error()));
    std::cout << "Backup written to " << *path << std::endl;
  }
  return run_plan(u, plan, **conn, *version);
}

// `u.option_values[m->identifier]` creates each vector before CLI11 binds to it; `std::map` nodes
// never move, so the binding stays valid.
void declare_upgrade(CLI::App& app, const std::string& default_datadir, Upgrade& u) {
  u.app = app.add_subcommand(
      "upgrade", fmt::format("run every migration from the database's version to version {}, after a backup",
                             vardek_db::current_version));
  add_common_options(*u.app, u.common, default_datadir);
  u.app->add_flag("--no-backup", u.no_backup,
                  "do not first copy the database to vardek.sqlite3.<version>.<UTC time>.bak beside it");
  u.app->add_flag("--yes", u.yes, "run the steps that delete data without asking");
  for (const Migration* m : catalogue::migrations())
    if (m->migrate_option) add_step_option(*u.app, *m->migrate_option, u.option_values[m->identifier]);
  u.app->footer(cli::manual_footer(
      "  0 on success or when there is nothing to do; 1 when the database cannot be opened; 2 when a step\n"
      "  fails (that step is rolled back, the ones before it stay) or a step that deletes data is not\n"
      "  allowed; 124 on command line parsing errors; 125 on unexpected internal errors (bugs).",
      {{"VARDEK_WEB_DATADIR", "--datadir"}}));
}

}  // namespace

int run_command_line(int argc, char** argv, const std::string& default_datadir) {
  CLI::App app{"Vardek migration command", "vardek-migrations"};
  cli::HelpCommand help;
  cli::add_help_command(app, help, "Vardek migration help", "MIGRATION", "Migration to get help on",
                        manual_footer({}));

  std::list<Bound> bound;  // CLI11 holds the addresses of their values
  // Subcommands are declared in catalogue order.
  for (const catalogue::Entry& entry : catalogue::entries()) {
    if (const auto* m = std::get_if<Migration>(&entry)) declare_actions(app, *m, default_datadir, bound);
    else {
      const auto& f = std::get<Fixup>(entry);
      declare(app, f.name, f.doc, f.fixup, default_datadir, bound);
    }
  }
  Upgrade upgrade;
  declare_upgrade(app, default_datadir, upgrade);
  app.footer(manual_footer({{"VARDEK_WEB_DATADIR", "--datadir"}}));

  // Runs after parsing succeeds; when no subcommand was parsed, the exit status is `exit_ok`.
  return cli::run(app, argc, argv, [&]() -> int {
    if (auto manual = cli::answer_help(app, help, "Unknown migration: ")) return *manual;
    if (upgrade.app->parsed()) return run_upgrade(upgrade);
    for (const Bound& b : bound)
      if (b.app->parsed()) return run_bound(b);
    return cli::exit_ok;
  });
}

}  // namespace migrations
