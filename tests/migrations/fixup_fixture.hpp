#pragma once
// Data directories at the versions the fixups run at (3, 12, 13 and 14):
// the database with that version's table layouts and stored forms, and the
// artifact files on disk below <job>/<uuid>/output/.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/uuid.hpp"

namespace fixup_fixture {

struct Artifact {
  std::string filepath;  // the path as in the build
  std::string contents;  // digest and size are of these bytes
  bool on_disk = true;   // false: the row names a file that is not there
};

struct Build {
  std::string job;
  base::Uuid uuid;
  std::int64_t exit_code = 0;
  // The filepath of the main binary: at version 3 stored as it is (it may
  // name no artifact), later the id of the artifact with that filepath.
  std::optional<std::string> main_binary;
  std::vector<Artifact> artifacts;
  std::vector<Artifact> inputs;  // build_file rows (version 3), files below input/
  // Version 14 stores paths; absent means <job>/<uuid>/console.txt and
  // <job>/<uuid>/script.txt. Earlier versions store an empty console and a
  // script text.
  std::optional<std::string> console;
  std::optional<std::string> script;
};

// A UUID that differs from the others by n.
base::Uuid uuid(std::uint8_t n);

// Creates <datadir>/vardek.sqlite3 at the version and the files; throws on
// any failure. localpath is absolute at version 3 and relative to the data
// directory later.
void write(const std::string& datadir, std::int64_t version, const std::vector<Build>& builds);

// The artifact's localpath as the fixture stores it from version 4 on.
std::string localpath(const Build& b, const std::string& filepath);


}  // namespace fixup_fixture
