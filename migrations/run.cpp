#include "migrations/run.hpp"

#include <iostream>

namespace migrations {

namespace {

logging::Source& log() { return log_source(); }

std::expected<void, Failure> fail(int status, model::Error e) { return std::unexpected(Failure{status, std::move(e)}); }

void remove_after_commit(const Removals& removals) {
  if (removals.empty()) return;
  logging::info(log(), "Removing {} files the database no longer names", removals.size());
  remove_leftovers(removals);
}

std::expected<void, Failure> run_in_transaction(const Action& action, const std::string& datadir,
                                                sqlite::Connection& conn) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return fail(exit_step, tx.error());
  logging::debug(log(), "Started database transaction");
  auto done = action(datadir, conn);
  if (!done) {
    logging::debug(log(), "Rolling back database transaction");
    if (auto r = tx->rollback(); !r) return fail(exit_step, r.error());
    return fail(exit_step, done.error());
  }
  logging::debug(log(), "Committing database transaction");
  if (auto r = tx->commit(); !r) return fail(exit_step, r.error());
  // The commit is on disk (SQLite syncs its journal and the file before it
  // returns): nothing the database now names is among these.
  remove_after_commit(*done);
  return {};
}

}  // namespace

std::expected<void, Failure> run_action(const Action& action, const std::string& datadir) {
  logging::debug(log(), "Connecting to database...");
  auto conn = sqlite::Connection::open(vardek_db::database_path(datadir), false);
  if (!conn) return fail(exit_connect, conn.error());
  logging::debug(log(), "Connected!");
  // Steps rebuild tables that others refer to (create, copy, drop, rename):
  // with enforcement on, SQLite would refuse the drop. Off only takes effect
  // outside a transaction.
  if (auto r = foreign_keys(**conn, false); !r) return fail(exit_connect, r.error());
  // SQLite 3.26 and later rewrite the references of other tables when a
  // table is renamed, which would point build_artifact at __tmp_build when
  // 2021-01-26 is rolled back; the layouts keep every reference by name.
  if (auto r = (*conn)->exec_sql("PRAGMA legacy_alter_table = ON"); !r) return fail(exit_connect, r.error());
  return run_in_transaction(action, datadir, **conn);
}

int do_database_action(const Action& action, const std::string& datadir) {
  auto done = run_action(action, datadir);
  if (done) return 0;
  std::cerr << "Database error: " << model::error_text(done.error().error) << "\n";
  return done.error().status;
}

}  // namespace migrations
