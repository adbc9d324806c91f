#pragma once
// A data directory as the server of the first schema left it: the database
// at version 0 (application id 0) with its first table layouts, and every
// artifact and input file on disk below <job>/<uuid>/, named by an absolute
// path. The tests start the chain of migrations here; the benchmark writes
// the same at scale.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/uuid.hpp"
#include "records/vardek.hpp"

namespace v0_fixture {

struct File {
  std::string filepath;  // the path as in the build
  std::string contents;
};

struct Build {
  std::string job;
  base::Uuid uuid;
  std::int64_t start_day = 0;
  std::int64_t start_ps = 0;
  // The first layout's execution result: kind 0 exited, 1 signalled,
  // 2 stopped (with code), 3 aborted with a message (code NULL).
  int result_kind = 0;
  std::optional<std::int64_t> result_code = 0;
  std::optional<std::string> result_msg;
  std::vector<vardek::console_line> console;  // newest first
  std::string script;
  std::vector<File> artifacts;  // stored at <job>/<uuid>/output/<filepath>
  std::vector<File> inputs;     // build_file rows, at <job>/<uuid>/input/<filepath>
};

// The artifact digest column holds SHA-256 of the contents (32 raw bytes).
// Creates <datadir>/vardek.sqlite3 and the files; throws on any failure.
void write(const std::string& datadir, const std::vector<Build>& builds);

// A few builds covering what the steps treat apart: a unikernel with its
// opam switch, environment, system packages and READMEs; two binaries in
// one build; a Debian package; every kind of result; consoles with colons
// (deltas in whole milliseconds, which the console files of version 14 on
// keep exactly).
std::vector<Build> sample();
// n builds over 50 jobs, each with a binary, an opam switch, an environment
// and system packages, for timing the steps.
std::vector<Build> many(std::size_t n);

// The opam switch export of a one-root unikernel with a synopsis and a
// description; metrics-influx is installed when asked.
std::string unikernel_switch(const std::string& name, bool metrics);

}  // namespace v0_fixture
