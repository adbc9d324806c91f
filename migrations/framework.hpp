#pragma once
// What every migration step shares: the step descriptors, the version
// bracket (check_version at the start, set_version at the end), walking rows
// one by one, table rebuilds and progress lines.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/vardek_db.hpp"
#include "model/error.hpp"
#include "platform/base/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace migrations {

using model::Result;

// Files a step no longer needs (absolute paths). A step never deletes a
// file the database it started from names: it hands them to the framework,
// which removes them only after the step's transaction has committed. A kill
// at any moment then leaves either the old version with every file it names
// or the new one with, at most, files nothing names any more.
using Removals = std::vector<std::string>;

// A step: runs inside the transaction the framework opens, on the data
// directory and the open connection. It never begins, commits or rolls back.
// Steps that leave files behind give them as their result; the others
// return nothing and are taken as they are.
class Action {
 public:
  using Step = std::function<Result<Removals>(const std::string& datadir, sqlite::Connection& conn)>;

  Action() = default;
  template <typename F>
    requires std::is_invocable_v<const F&, const std::string&, sqlite::Connection&>
  Action(F f)  // NOLINT(google-explicit-constructor): a step is an action
      : step_([f = std::move(f)](const std::string& datadir, sqlite::Connection& conn) -> Result<Removals> {
          if constexpr (std::is_same_v<std::invoke_result_t<const F&, const std::string&, sqlite::Connection&>,
                                       Result<>>) {
            VK_TRY(f(datadir, conn));
            return Removals{};
          } else {
            return f(datadir, conn);
          }
        }) {}

  Result<Removals> operator()(const std::string& datadir, sqlite::Connection& conn) const {
    return step_(datadir, conn);
  }

 private:
  Step step_;
};

// A repeatable option that a forward step takes besides the common ones
// (2021-11-05's --platform-of-user). The command line checks every value
// with `check` and hands them all to `step`, which makes the step to run;
// the module itself never sees CLI11.
struct StepOption {
  std::string name;        // "--platform-of-user"
  std::string value_name;  // "ID=PLATFORM"
  std::string doc;
  std::function<std::string(const std::string&)> check;  // empty when the value is fine
  std::function<Action(const std::vector<std::string>&)> step;
};

// A schema migration: one forward and one backward step between two versions
// (equal for the steps that only add or replace indexes).
struct Migration {
  std::int64_t new_version;
  std::int64_t old_version;
  std::string identifier;  // "2021-01-26", "2021-07-12a"
  std::string migrate_doc;
  std::string rollback_doc;
  Action migrate;
  Action rollback;
  // When set, the forward command (and `upgrade`) declares this option and
  // runs the step it makes instead of `migrate`.
  std::optional<StepOption> migrate_option = {};
  // The forward step deletes data that no backward step brings back:
  // `upgrade` runs it only when allowed.
  bool destructive = false;
};

// The forward step given the values of its option (the plain step when it
// takes none).
Action forward_step(const Migration& m, const std::vector<std::string>& option_values);

// A one-way repair of data at one version.
struct Fixup {
  std::string name;  // "fixup-2021-03-08"
  std::string doc;
  std::int64_t version;
  Action fixup;
};

logging::Source& log_source();  // "vardek-migrations"

// "wrong version { application_id: A, user_version: V }" with the values found.
model::Error wrong_version(std::int32_t application_id, std::int64_t user_version);

// Succeeds when the database's application id and schema version are the
// ones given; otherwise a wrong-version error with the values found.
Result<> check_version(sqlite::Connection& conn, std::int64_t version,
                       std::int32_t application_id = vardek_db::application_id);
// PRAGMA user_version = version.
Result<> set_version(sqlite::Connection& conn, std::int64_t version);
// PRAGMA foreign_keys = ON/OFF (ignored by SQLite inside a transaction).
Result<> foreign_keys(sqlite::Connection& conn, bool on);

// Applies f to each element in order and stops at the first error.
template <typename T, typename F>
Result<> list_iter_result(F&& f, const std::vector<T>& list) {
  for (const T& item : list) VK_TRY(f(item));
  return {};
}

// A file operation's result with its error text as the step's message.
template <typename T>
Result<T> checked(files::Result<T> r) {
  if (!r) return model::message(std::move(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Statements without parameters, in order.
Result<> exec_all(sqlite::Connection& conn, const std::vector<std::string>& statements);
// The end of a table rebuild: "DROP TABLE <table>", "ALTER TABLE
// new_<table> RENAME TO <table>", then the statements (the indexes the
// target version has on the table).
Result<> replace_table(sqlite::Connection& conn, const std::string& table,
                       const std::vector<std::string>& then = {});

// The data directory joined with a path relative to it.
std::string in_datadir(const std::string& datadir, std::string_view relative);

// An artifact row's id, localpath (relative to the data directory, as
// versions 4 to 17 store it) and build.
using ArtifactFile =
    std::tuple<vardek_db::Id<vardek_db::BuildArtifactTag>, std::string, vardek_db::Id<vardek_db::BuildTag>>;
// "artifact id <id> of build id <build>": the owner of an artifact's path.
std::string artifact_owner(vardek_db::Id<vardek_db::BuildArtifactTag> artifact, vardek_db::Id<vardek_db::BuildTag> build);
// Deletes the artifact's row; its file goes to `removals`, to be removed
// once the step has committed.
Result<> remove_artifact(const std::string& datadir, sqlite::Connection& conn, const ArtifactFile& artifact,
                         Removals& removals);
// Every artifact's localpath stays below the data directory; the first that
// does not stops the step, before it changes anything.
Result<> check_artifact_paths(const std::vector<ArtifactFile>& artifacts);
// Checks the artifacts' paths, then removes their rows; gives their files.
Result<Removals> remove_artifacts(const std::string& datadir, sqlite::Connection& conn,
                                  const std::vector<ArtifactFile>& artifacts);
// $1 artifact, $2 localpath, $3 filepath: the fixups that move an artifact
// rename it in both columns at once.
inline const sqlite::Exec<vardek_db::Id<vardek_db::BuildArtifactTag>, std::string, std::string> set_artifact_paths{
    "UPDATE build_artifact SET localpath = $2, filepath = $3 WHERE id = $1"};

// Whether a relative path stays below the directory it is joined to: not
// absolute and without a ".." segment.
bool stays_below(std::string_view relative);
// The data directory joined with a path read from the database, which must
// stay below it: every path a step reads, writes, copies, strips, renames
// or removes comes through here. `owner` names the row ("build id 7") in
// the error that refuses a path leaving the data directory.
Result<std::string> inside_datadir(const std::string& datadir, std::string_view relative, std::string_view owner);

// Files written by the steps: the data goes to "<path>.tmp", which is then
// renamed over `path`, so that a failure never leaves a partial file (the
// temporary is removed). Not synced one by one: see sync_datadir.
Result<> write_via_temporary(const std::string& path, std::string_view data);
// Renames a finished temporary over `path`; on failure removes it.
Result<> rename_or_discard(const std::string& temporary, const std::string& path);
// Flushes everything written below the data directory to disk (syncfs), once
// per step before its transaction commits: a committed version never names
// files that a crash could still lose.
Result<> sync_datadir(const std::string& datadir);
// Removes files a step no longer needs. A file already gone is fine; any
// other failure is logged as a warning and leaves the file: the step that
// asked for the removal has committed, and its data is in its new place.
void remove_leftovers(const std::vector<std::string>& paths);

// The files a step creates, so that a step that fails can take them away
// again and leave the data directory as it found it. A file that existed
// before is not recorded: the step only ever replaces it with the same data.
class NewFiles {
 public:
  // Records `path` when nothing is there yet; called before creating it.
  void before_creating(const std::string& path);
  // The step failed: the files it created go.
  void discard() const { remove_leftovers(paths_); }

 private:
  std::vector<std::string> paths_;
};

// A build UUID as versions up to 15 store it: the 16 raw bytes, bound as
// text. Decoding anything else fails with "failed to decode uuid".
struct RawUuid {
  base::Uuid uuid;
};

// Logs "<what>: <n> of <total>" at info level every 1,000 rows, so that a
// step over many builds shows it is alive.
class Progress {
 public:
  Progress(std::string what, std::size_t total) : what_(std::move(what)), total_(total) {}
  void step();

 private:
  std::string what_;
  std::size_t total_;
  std::size_t done_ = 0;
};

}  // namespace migrations

namespace sqlite {
template <>
struct column_traits<migrations::RawUuid> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, const migrations::RawUuid& u);
  static std::expected<migrations::RawUuid, std::string> decode(const Row& r, int col);
};
}  // namespace sqlite
