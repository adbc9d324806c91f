#pragma once
// A data directory as a server of schema version 12 left it: the database
// (application id set, user_version 12) with that version's layouts and
// stored forms (result kind and code, console as DER, script text, UUIDs as
// 16 raw bytes), and every artifact on disk at <job>/<uuid>/output/<filepath>
// named by a path relative to the data directory. The steps from 12 to 18
// are tested from here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/uuid.hpp"
#include "records/vardek.hpp"

namespace v12_fixture {

struct File {
  std::string filepath;  // the path as in the build
  std::string contents;
};

struct Build {
  std::string job = {};
  base::Uuid uuid = {};
  std::int64_t start_day = 0;
  // Kind 0 exited, 1 signalled, 2 stopped (each with a code), 3 aborted
  // with a message (no code).
  int result_kind = 0;
  std::optional<std::int64_t> result_code = 0;
  std::optional<std::string> result_msg = {};
  std::vector<vardek::console_line> console = {};  // newest first
  std::optional<std::string> console_der = {};  // stored instead of the encoded console
  std::string script = {};
  std::vector<File> artifacts = {};
  std::optional<std::string> main_binary = {};  // the filepath of one of the artifacts
  std::int64_t user = 1;
  std::optional<std::string> input_id = {};  // 32 raw bytes
};

struct User {
  std::int64_t id;
  std::string name;
};

struct Data {
  std::vector<User> users;
  std::vector<Build> builds;
};

// Creates <datadir>/vardek.sqlite3, each build's directory and the artifact
// files; throws on any failure.
void write(const std::string& datadir, const Data& data);

// Distinct, valid version-4 UUIDs.
base::Uuid uuid_of(std::uint32_t n);

// Three jobs: results of every kind, consoles with colons and an empty one
// (deltas in whole milliseconds, as the console files keep them),
// three artifacts sharing one digest (two in one build), builds uploaded by
// user 7 (debian-11 in the built-in table) and by user 1 (nologin, whose
// platform must be given).
Data sample();


}  // namespace v12_fixture
