#pragma once
// What every migration step shares: the step descriptors, the version
// bracket (check_version at the start, set_version at the end), walking rows
// one by one, table rebuilds and progress lines.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/vardek_db.hpp"
#include "model/error.hpp"
#include "platform/base/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace grej {

using model::Result;

// A step: runs inside the transaction the framework opens, on the data
// directory and the open connection. It never begins, commits or rolls back.
using Action = std::function<Result<>(const std::string& datadir, sqlite::Connection& conn)>;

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
};

// A one-way repair of data at one version.
struct Fixup {
  std::string name;  // "fixup-2021-03-08"
  std::string doc;
  std::int64_t version;
  Action fixup;
};

logging::Source& log_source();  // "vardek-migrations"

// The error text the tool prints after "Database error: ": a message as it
// is, a database error in the database layer's words.
std::string pp_error(const model::Error& e);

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
// Deletes the data directory joined with a relative path; a file that is
// already gone is no error.
Result<> remove_file(const std::string& datadir, std::string_view relative);

// An artifact row's id and localpath (relative to the data directory, as
// versions 4 to 17 store it).
using ArtifactFile = std::tuple<vardek_db::Id<vardek_db::BuildArtifactTag>, std::string>;
// Deletes the artifact's file, then its row.
Result<> remove_artifact(const std::string& datadir, sqlite::Connection& conn, const ArtifactFile& artifact);
// $1 artifact, $2 localpath, $3 filepath: the fixups that move an artifact
// rename it in both columns at once.
inline const sqlite::Exec<vardek_db::Id<vardek_db::BuildArtifactTag>, std::string, std::string> set_artifact_paths{
    "UPDATE build_artifact SET localpath = $2, filepath = $3 WHERE id = $1"};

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

}  // namespace grej

namespace sqlite {
template <>
struct column_traits<grej::RawUuid> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, const grej::RawUuid& u);
  static std::expected<grej::RawUuid, std::string> decode(const Row& r, int col);
};
}  // namespace sqlite
