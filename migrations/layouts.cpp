/*
 * Builds the CREATE TABLE text for each historical layout of build, build_artifact and user. All
 * three builders share the id column first. Each concatenates column fragments that end in ",\n",
 * so that a closing constraint list or a last column without a comma ends the statement. Layouts
 * differ only in column order, types and constraints, so each must match its version's table
 * exactly for a rebuild's copy to line up.
 */
#include "migrations/layouts.hpp"

#include <fmt/format.h>

#include "db/vardek_db.hpp"

namespace migrations::layouts {

namespace {

constexpr std::string_view id_column = "  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n";
constexpr std::string_view build_head =
    "  uuid VARCHAR(36) NOT NULL UNIQUE,\n"
    "  start_d INTEGER NOT NULL,\n"
    "  start_ps INTEGER NOT NULL,\n"
    "  finish_d INTEGER NOT NULL,\n"
    "  finish_ps INTEGER NOT NULL,\n";
constexpr std::string_view input_id_column =
    "  input_id BLOB, -- sha256 (sha256<opam-switch> || sha256<build-environment> || sha256<system-packages>)\n";

constexpr std::string_view fk_job = "  FOREIGN KEY(job) REFERENCES job(id)";
constexpr std::string_view fk_user = "  FOREIGN KEY(user) REFERENCES user(id)";
constexpr std::string_view fk_main_binary = "  FOREIGN KEY(main_binary) REFERENCES build_artifact(id)";
constexpr std::string_view fk_main_binary_deferred =
    "  FOREIGN KEY(main_binary) REFERENCES build_artifact(id) DEFERRABLE INITIALLY DEFERRED";

// `columns` must end with ",\n" and `constraints` must not end with a comma, because the format
// appends "\n)" directly.
std::string table(std::string_view name, std::string_view columns, std::string_view constraints) {
  return fmt::format("CREATE TABLE {} (\n{}{}{}\n)", name, id_column, columns, constraints);
}

// The columns of the old execution result, before the console.
constexpr std::string_view old_result = "  result_kind TINYINT NOT NULL,\n  result_code INTEGER,\n  result_msg TEXT,\n";
constexpr std::string_view console_blob_script = "  console BLOB NOT NULL,\n  script TEXT NOT NULL,\n";

}  // namespace

std::string create_build(Build layout, std::string_view name) {
  // b0, b5 and b7 are built cumulatively: b5 adds main_binary as an INTEGER and b7 adds user and
  // job. Layouts B7 onward share b7 as their columns.
  const std::string b0 = fmt::format("{}{}{}", build_head, old_result, console_blob_script);
  const std::string b5 = b0 + "  main_binary INTEGER,\n";
  const std::string b7 = b5 + "  user INTEGER NOT NULL,\n  job INTEGER NOT NULL,\n";
  const std::string deferred = fmt::format("{},\n{},\n{}", fk_main_binary_deferred, fk_user, fk_job);
  // From B13 on, result_kind is gone and result_code becomes NOT NULL.
  const std::string new_result = std::string(build_head) + "  result_code INTEGER NOT NULL,\n  result_msg TEXT,\n";
  const std::string tail = std::string("  main_binary INTEGER,\n  user INTEGER NOT NULL,\n  job INTEGER NOT NULL,\n") +
                           std::string(input_id_column);
  switch (layout) {
    case Build::B0:
      return table(name, b0 + "  job INTEGER NOT NULL,\n", fk_job);
    case Build::B1:
      // B1 and B4 hold the same columns as TEXT main_binary but in a different order: job before
      // main_binary in B1, after it in B4.
      return table(name, b0 + "  job INTEGER NOT NULL,\n  main_binary TEXT,\n", fk_job);
    case Build::B4:
      return table(name, b0 + "  main_binary TEXT,\n  job INTEGER NOT NULL,\n", fk_job);
    case Build::B5:
      return table(name, b5 + "  job INTEGER NOT NULL,\n", fmt::format("{},\n{}", fk_main_binary, fk_job));
    case Build::B7:
      return table(name, b7, fmt::format("{},\n{},\n{}", fk_main_binary, fk_job, fk_user));
    case Build::B10:
      // B10 differs from B7 only in the order of its user and job foreign keys.
      return table(name, b7, fmt::format("{},\n{},\n{}", fk_main_binary, fk_user, fk_job));
    case Build::B11:
      return table(name, b7, deferred);
    case Build::B12:
      return table(name, b7 + "  input_id BLOB,\n", deferred);
    case Build::B12r:
      return table(name,
                   std::string(build_head) + "  result_kind INTEGER NOT NULL,\n  result_code INTEGER,\n"
                                             "  result_msg TEXT,\n" +
                       std::string(console_blob_script) + tail,
                   deferred);
    case Build::B13:
      return table(name, new_result + std::string(console_blob_script) + tail, deferred);
    case Build::B14:
      return table(name, new_result + "  console TEXT NOT NULL,\n  script TEXT NOT NULL,\n" + tail, deferred);
    case Build::B15:
      return table(name,
                   new_result + "  console TEXT NOT NULL,\n  script TEXT NOT NULL,\n  platform TEXT NOT NULL,\n" + tail,
                   deferred);
  }
  // Reached only for an enum value outside the listed cases, and gives an empty statement.
  return {};
}

std::string create_artifact(Artifact layout, std::string_view name) {
  // All three artifact layouts share these constraints: a reference to build and one row per build
  // and filepath.
  constexpr std::string_view constraints = "  FOREIGN KEY(build) REFERENCES build(id),\n  UNIQUE(build, filepath)";
  switch (layout) {
    case Artifact::A0:
      return table(name,
                   "  filepath TEXT NOT NULL, -- the path as in the build\n"
                   "  localpath TEXT NOT NULL, -- local path to the file on disk\n"
                   "  sha256 BLOB NOT NULL,\n  build INTEGER NOT NULL,\n",
                   constraints);
    case Artifact::A3:
      return table(name,
                   "  filepath TEXT NOT NULL, -- the path as in the build\n"
                   "  localpath TEXT NOT NULL, -- local path to the file on disk\n"
                   "  sha256 BLOB NOT NULL,\n  size INTEGER NOT NULL,\n  build INTEGER NOT NULL,\n",
                   constraints);
    // A18 drops localpath but keeps size.
    case Artifact::A18:
      return table(name,
                   "  filepath TEXT NOT NULL,\n  sha256 BLOB NOT NULL,\n  size INTEGER NOT NULL,\n"
                   "  build INTEGER NOT NULL,\n",
                   constraints);
  }
  return {};
}

std::string create_user(User layout, std::string_view name) {
  constexpr std::string_view head =
      "  username VARCHAR(255) NOT NULL UNIQUE,\n  password_hash BLOB NOT NULL,\n  password_salt BLOB NOT NULL,\n";
  constexpr std::string_view scrypt = "  scrypt_n INTEGER NOT NULL,\n  scrypt_r INTEGER NOT NULL,\n  scrypt_p INTEGER NOT NULL";
  switch (layout) {
    case User::U0:
      // The user table has no constraint list, so these statements are formatted directly, with
      // the last column closing the list without a comma.
      return fmt::format("CREATE TABLE {} (\n{}{}  password_iter INTEGER NOT NULL\n)", name, id_column, head);
    case User::U2:
      return fmt::format("CREATE TABLE {} (\n{}{}{}\n)", name, id_column, head, scrypt);
    case User::U6:
      return fmt::format("CREATE TABLE {} (\n{}{}{},\n  restricted BOOLEAN NOT NULL\n)", name, id_column, head, scrypt);
  }
  return {};
}

std::vector<std::string> build_indexes_v13() {
  namespace schema = vardek_db::schema;
  // The order matters because a rebuild of the table creates these indexes in this sequence; the
  // failed-builds index is the older one filtered on result_code <> 0.
  return {schema::idx_build_job_start, std::string(idx_build_failed_on_result), schema::idx_build_input_id,
          schema::idx_build_main_binary};
}

}  // namespace migrations::layouts
