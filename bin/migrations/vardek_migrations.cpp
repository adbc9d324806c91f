#include "bin/migrations/vardek_migrations.hpp"

#include <cctype>
#include <iostream>
#include <list>

#include "bin/migrations/catalogue.hpp"
#include "platform/cli/cli.hpp"

namespace vardek_migrations {

namespace {

logging::Source& log() { return grej::log_source(); }

// Wraps an error with the exit status the command will end with.
std::expected<void, Failure> fail(int status, model::Error e) { return std::unexpected(Failure{status, std::move(e)}); }

std::expected<void, Failure> run_in_transaction(const grej::Action& action, const std::string& datadir,
                                                sqlite::Connection& conn) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return fail(exit_step, tx.error());
  logging::debug(log(), "Started database transaction");
  // A failed action is rolled back; if the rollback itself fails, its error is reported in place
  // of the action's.
  if (auto done = action(datadir, conn); !done) {
    logging::debug(log(), "Rolling back database transaction");
    if (auto r = tx->rollback(); !r) return fail(exit_step, r.error());
    return fail(exit_step, done.error());
  }
  logging::debug(log(), "Committing database transaction");
  // A failed commit also ends with exit_step.
  if (auto r = tx->commit(); !r) return fail(exit_step, r.error());
  return {};
}

}  // namespace

std::expected<void, Failure> run_action(const grej::Action& action, const std::string& datadir) {
  logging::debug(log(), "Connecting to database...");
  auto conn = sqlite::Connection::open(vardek_db::database_path(datadir), false);
  if (!conn) return fail(exit_connect, conn.error());
  logging::debug(log(), "Connected!");
  // Steps rebuild tables that others refer to (create, copy, drop, rename):
  // with enforcement on, SQLite would refuse the drop. Off only takes effect
  // outside a transaction.
  if (auto r = grej::foreign_keys(**conn, false); !r) return fail(exit_connect, r.error());
  // SQLite 3.26 and later rewrite the references of other tables when a
  // table is renamed, which would point build_artifact at __tmp_build when
  // 2021-01-26 is rolled back; the layouts keep every reference by name.
  if (auto r = (*conn)->exec_sql("PRAGMA legacy_alter_table = ON"); !r) return fail(exit_connect, r.error());
  return run_in_transaction(action, datadir, **conn);
}

int do_database_action(const grej::Action& action, const std::string& datadir) {
  auto done = run_action(action, datadir);
  if (done) return 0;
  // Only failures print; the status returned is the 1 or 2 that the Failure carries.
  std::cerr << "Database error: " << grej::pp_error(done.error().error) << "\n";
  return done.error().status;
}

namespace {

void setup_log(logging::Level level) {
  // The two log_source calls are made for their effect alone: they bring the sources into being
  // before set_all_levels applies the level.
  grej::log_source();
  model::log_source();
  logging::set_all_levels(level);
  logging::set_reporter(logging::console_reporter("vardek-migrations", false));
}

// What every step command reads.
struct Common {
  cli::LogOptions log;
  std::string datadir;
};

// One declared subcommand: the CLI11 app that parses it, the values its options write into, their
// environment fallbacks and the step it runs.
struct Bound {
  CLI::App* app = nullptr;
  Common common;
  std::vector<cli::EnvFallback> fallbacks;
  grej::Action action;
};

std::string manual_footer(const cli::Variables& variables) {
  return cli::manual_footer(
      "  0 on success; 1 when the database cannot be opened; 2 when the step fails (the database is\n"
      "  rolled back); 124 on command line parsing errors; 125 on unexpected internal errors (bugs).",
      variables);
}

void declare(CLI::App& app, const std::string& name, const std::string& doc, const grej::Action& action,
             const std::string& default_datadir, std::list<Bound>& bound) {
  // emplace_back on a std::list never moves earlier elements, so the addresses handed to CLI11 for
  // commands already declared stay valid.
  Bound& b = bound.emplace_back();
  b.app = app.add_subcommand(name, doc);
  // Set before the option is declared, so this value remains when neither --datadir nor
  // VARDEK_WEB_DATADIR gives one.
  b.common.datadir = default_datadir;
  b.action = action;
  cli::add_log_options(*b.app, b.common.log);
  cli::directory_option(*b.app, b.fallbacks, "-d,--datadir", b.common.datadir,
                        "data directory containing vardek.sqlite3 and data files",
                        "DATA_DIR (absent=" + default_datadir + " or VARDEK_WEB_DATADIR env)", "VARDEK_WEB_DATADIR");
  b.app->footer(manual_footer({{"VARDEK_WEB_DATADIR", "--datadir"}}));
}

// The forward and backward commands of a migration.
void declare_actions(CLI::App& app, const grej::Migration& m, const std::string& default_datadir,
                     std::list<Bound>& bound) {
  // For a migration from 9 to 10, this declares migrate-<identifier> described as "<migrate_doc>
  // (DB version 9 -> 10)" and rollback-<identifier> described with 10 -> 9.
  declare(app, "migrate-" + m.identifier,
          fmt::format("{} (DB version {} -> {})", m.migrate_doc, m.old_version, m.new_version), m.migrate,
          default_datadir, bound);
  declare(app, "rollback-" + m.identifier,
          fmt::format("{} (DB version {} -> {})", m.rollback_doc, m.new_version, m.old_version), m.rollback,
          default_datadir, bound);
}

int run_bound(const Bound& b) {
  // Applied after parsing and before datadir is read, so the environment can still supply the
  // value the action receives.
  cli::apply_environment(b.fallbacks);
  setup_log(cli::log_level(b.common.log));
  return do_database_action(b.action, b.common.datadir);
}

}  // namespace

int run_command_line(int argc, char** argv, const std::string& default_datadir) {
  CLI::App app{"Vardek migration command", "vardek-migrations"};
  // Zero or one subcommand; with none, the manual is shown below.
  app.require_subcommand(0, 1);
  CLI::App* help = app.add_subcommand("help", "Vardek migration help");
  std::string topic;
  help->add_option("MIGRATION", topic, "Migration to get help on");
  help->footer(manual_footer({}));

  std::list<Bound> bound;  // CLI11 holds the addresses of their values
  for (const catalogue::Entry& entry : catalogue::entries()) {
    if (const auto* m = std::get_if<grej::Migration>(&entry)) declare_actions(app, *m, default_datadir, bound);
    else {
      const auto& f = std::get<grej::Fixup>(entry);
      // A fixup has a single forward command, named by its name alone, with no rollback.
      declare(app, f.name, f.doc, f.fixup, default_datadir, bound);
    }
  }
  app.footer(manual_footer({{"VARDEK_WEB_DATADIR", "--datadir"}}));

  return cli::run(app, argc, argv, [&]() -> int {
    // With no subcommand, or with help, the manual is shown for topic, which stays empty unless
    // MIGRATION was given.
    if (app.get_subcommands().empty() || help->parsed()) return cli::show_manual(app, topic, "Unknown migration: ");
    // At most one subcommand is parsed, so the first Bound whose app parsed is the chosen step.
    for (const Bound& b : bound)
      if (b.app->parsed()) return run_bound(b);
    return cli::exit_ok;
  });
}

}  // namespace vardek_migrations
