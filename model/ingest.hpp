#pragma once
// Receiving one upload into its staging directory, datadir/_staging/<uuid>,
// as its bytes arrive: the script and console first, then each output file
// in pieces, hashed on the way to its staging file, so that memory does not
// grow with the upload and no staged byte is read twice. add_build
// (store.hpp) then stores what was received.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/representation.hpp"
#include "model/error.hpp"
#include "platform/base/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "records/vardek.hpp"

namespace model {

namespace fs = std::filesystem;

// Where add_build finds a build's console and script, relative to the data
// directory: "<job>/<uuid>/console.txt" and ".../script.txt".
struct ConsoleAndScript {
  fs::path console;
  fs::path script;
};

// Files whose contents the job's tags come from ("README.md" and
// "opam-switch", by last segment): kept in memory as well.
bool keeps_contents(std::string_view path);

// Creates the staging directory (and parents, mode 0755); an existing one is
// Msg "build directory already exists".
Result<void> prepare_staging(const fs::path& staging_dir);
// Writes script.txt, then console.txt, into the staging directory.
Result<ConsoleAndScript> save_console_and_script(const fs::path& staging_dir, std::string_view job_name,
                                                 const base::Uuid& uuid,
                                                 const std::vector<vardek::console_line>& console,
                                                 std::string_view script);
// Removes what uploads cut short by the end of an earlier process left in
// the staging directory; called before serving, when nothing is received.
void remove_leftover_staging(const fs::path& datadir);

class Ingest {
 public:
  // Creates the staging directory of `head.uuid` and writes the script and
  // console there. Fails with Conflict while another upload of the UUID is
  // received (its directory stays), and once with Msg "build directory
  // already exists" for a directory left by an upload that never ended
  // (which is removed).
  static Result<std::unique_ptr<Ingest>> open(const fs::path& datadir, const vardek::exec& head);
  // Removes the staging directory unless the build was stored.
  ~Ingest();
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // One output file, in order: begin, its contents in pieces, end. A write
  // that finds no space fails with NoSpace.
  Result<void> begin(std::string path, std::uint64_t size);
  Result<void> write(std::string_view piece);
  Result<void> end();

  const fs::path& directory() const { return staging_dir_; }
  const ConsoleAndScript& paths() const { return paths_; }
  // The files stored as artifacts, hashed, in upload order; each content
  // sits once in the staging directory, named by its digest in hex.
  const std::vector<representation::file>& artifacts() const { return artifacts_; }
  // The files kept in memory, in upload order.
  const std::vector<vardek::output_file>& kept() const { return kept_; }
  // The staging directory became the build's directory: nothing to remove.
  void stored() { stored_ = true; }

 private:
  Ingest(fs::path staging_dir, std::string uuid) : staging_dir_(std::move(staging_dir)), uuid_(std::move(uuid)) {}

  // The output file being received.
  struct Current {
    std::string path;
    bool stored = false;  // an artifact, written to `part`
    bool kept = false;
    files::UniqueFd fd;
    fs::path part;
    base::Sha256 hash;
    std::uint64_t size = 0;
    std::uint64_t written_back = 0;  // bytes handed to the disk so far
  };
  static void start_writeback(Current& c);

  fs::path staging_dir_;
  std::string uuid_;
  ConsoleAndScript paths_;
  std::vector<representation::file> artifacts_;
  std::set<std::string> digests_;  // of artifacts_
  std::vector<vardek::output_file> kept_;
  std::optional<Current> current_;
  bool stored_ = false;
};

}  // namespace model
