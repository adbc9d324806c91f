#include "db/vardek_db.hpp"

namespace vardek_db {

std::string database_path(const std::string& datadir) {
  std::string path = datadir;
  // An empty directory or one without a trailing slash gets one: "data" gives
  // "data/vardek.sqlite3", and "" gives "/vardek.sqlite3".
  if (path.empty() || path.back() != '/') path += '/';
  return path += database_file;
}

namespace schema {

const std::string create_job = R"(CREATE TABLE job (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  name VARCHAR(255) NOT NULL UNIQUE
))";
// The fourteen columns after id match the width of the build column_traits, with each time split
// into day and picoseconds. main_binary's key is checked only at commit, so a build row can go in
// before the artifact it names.
const std::string create_build = R"(CREATE TABLE build (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  uuid VARCHAR(36) NOT NULL UNIQUE,
  start_d INTEGER NOT NULL,
  start_ps INTEGER NOT NULL,
  finish_d INTEGER NOT NULL,
  finish_ps INTEGER NOT NULL,
  result_code INTEGER NOT NULL,
  result_msg TEXT,
  console TEXT NOT NULL,
  script TEXT NOT NULL,
  platform TEXT NOT NULL,
  main_binary INTEGER,
  user INTEGER NOT NULL,
  job INTEGER NOT NULL,
  input_id BLOB, -- sha256 (sha256<opam-switch> || sha256<build-environment> || sha256<system-packages>)
  FOREIGN KEY(main_binary) REFERENCES build_artifact(id) DEFERRABLE INITIALLY DEFERRED,
  FOREIGN KEY(user) REFERENCES user(id),
  FOREIGN KEY(job) REFERENCES job(id)
))";
const std::string create_build_artifact = R"(CREATE TABLE build_artifact (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  filepath TEXT NOT NULL, -- the path as in the build
  sha256 BLOB NOT NULL,
  size INTEGER NOT NULL,
  build INTEGER NOT NULL,
  FOREIGN KEY(build) REFERENCES build(id),
  UNIQUE(build, filepath)
))";
// Only the scrypt parameters have columns; the seven after id are the ones user_info binds.
const std::string create_user = R"(CREATE TABLE user (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  username VARCHAR(255) NOT NULL UNIQUE,
  password_hash BLOB NOT NULL,
  password_salt BLOB NOT NULL,
  scrypt_n INTEGER NOT NULL,
  scrypt_r INTEGER NOT NULL,
  scrypt_p INTEGER NOT NULL,
  restricted BOOLEAN NOT NULL
))";
const std::string create_access_list = R"(CREATE TABLE access_list (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  user INTEGER NOT NULL,
  job INTEGER NOT NULL,
  FOREIGN KEY(user) REFERENCES user(id),
  FOREIGN KEY(job) REFERENCES job(id),
  UNIQUE(user, job)
))";
const std::string create_tag = R"(CREATE TABLE tag (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  tag VARCHAR(255) NOT NULL UNIQUE
))";
const std::string create_job_tag = R"(CREATE TABLE job_tag (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  tag INTEGER NOT NULL,
  value TEXT NOT NULL,
  job INTEGER NOT NULL,
  FOREIGN KEY(job) REFERENCES job(id),
  FOREIGN KEY(tag) REFERENCES tag(id),
  UNIQUE(tag, job)
))";

}  // namespace schema

const std::vector<std::string>& migrate() {
  using namespace schema;
  // Built once on first call. Each index follows its table, and the version is stamped only after
  // every table and index exists.
  static const std::vector<std::string> statements = {
      create_job, create_build, create_build_artifact, create_user, create_access_list, create_tag, create_job_tag,
      idx_build_job_start, idx_build_failed, idx_build_input_id, idx_build_main_binary, idx_build_artifact_sha256,
      idx_build_artifact_build, set_current_version.sql, set_application_id.sql,
  };
  return statements;
}

}  // namespace vardek_db
