#pragma once
// The server's model: the only code that runs database requests or touches
// files below the data directory on behalf of handlers. Every operation that
// touches the database takes the connection as its last argument; all of
// them block, so handlers call them inside http::blocking.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/representation.hpp"
#include "model/error.hpp"
#include "model/ingest.hpp"
#include "platform/base/lru.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"
#include "platform/log/log.hpp"
#include "platform/solo5/solo5.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "records/vardek.hpp"

namespace model {

namespace fs = std::filesystem;
using representation::BuildTag;
using representation::Id;
using representation::UserTag;

// The pages' order of builds, the one idx_build_job_start keeps: newest
// start first, the lower id on equal start. Whether (start, id) comes
// before (other_start, other_id).
inline bool comes_first(base::Ptime start, std::int64_t id, base::Ptime other_start, std::int64_t other_id) {
  return start > other_start || (start == other_start && id < other_id);
}

// Runs f on a connection borrowed from the pool for the duration of the call;
// f returns a Result. Blocks while every connection is lent out.
template <typename F>
auto with_connection(sqlite::Pool& pool, F&& f) -> decltype(f(std::declval<sqlite::Connection&>())) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(Error{lease.error()});
  return f(**lease);
}

// Data directory layout.

// "_artifacts/<hh>/<sha256 hex>", relative to the data directory.
fs::path artifact_path(const representation::file& f);
fs::path staging(const fs::path& datadir);   // datadir/_staging
fs::path cachedir(const fs::path& datadir);  // datadir/_cache
// Diffoscope reports: datadir/_cache/diffoscope/<left hex>-<right hex>.html,
// or .failed for a run that made none, named by the two files' SHA-256.
inline constexpr std::string_view diffoscope_dirname = "diffoscope";
fs::path diffoscope_dir(const fs::path& datadir);
std::string diffoscope_stem(std::string_view left_sha256, std::string_view right_sha256);  // raw digests
// The raw digests a report or failure file is named by; none for any other
// name (temporary files included).
std::optional<std::pair<std::string, std::string>> digests_of_diffoscope_name(std::string_view filename);
// What the diffoscope directory `dir` holds: the reports and failures that
// name a digest no artifact row holds any more, and the names of entries
// that are neither (temporary files included). A directory that cannot be
// listed is logged and holds nothing.
struct DiffoscopeListing {
  std::vector<fs::path> orphans;
  std::vector<std::string> strangers;
};
Result<DiffoscopeListing> list_diffoscope_dir(const fs::path& dir, sqlite::Connection& db);
// Removes the temporary files (hidden: a leading ".") that runs of an
// earlier process left in the diffoscope directory, a report or a failure
// being written when it ended; called before serving, when no run is under way.
void remove_leftover_diffoscope_files(const fs::path& datadir);
// After a commit that removed artifacts: deletes the reports and failures
// naming a digest no artifact row holds any more; others' files are left.
// Returns how many went.
Result<std::size_t> remove_orphan_diffoscope_reports(const fs::path& datadir, sqlite::Connection& db);

// A job name becomes a directory of the data directory: refused are "", ".",
// "..", names holding "/", and the data directory's own entries
// (_artifacts, _staging, _cache, the database file and SQLite's files
// beside it), which a build directory would otherwise clobber. Pages and
// logs show the name: control characters (C0, DEL) and Unicode's
// bidirectional controls, which would garble or reorder what is shown, are
// refused too.
bool is_valid_job_name(std::string_view name);
// A platform name: no control characters and no bidirectional controls.
bool is_valid_platform_name(std::string_view name);
// What is wrong with the path of an uploaded file, which becomes a link on
// the build's page: a leading "/", a control character (C0, DEL), or an
// empty, "." or ".." segment; none when it is fine.
std::optional<std::string> bad_upload_path(std::string_view path);

// Files.

// The whole of datadir/rel; FileError with the full path on any failure.
Result<std::string> read_file(const fs::path& datadir, const fs::path& rel);
// Creates (mode 0666 before the umask) or truncates the file and writes data.
Result<void> save(const fs::path& path, std::string_view data);

// Ingestion.

// Files never stored as artifacts: a last segment "README.md", or the last
// extension ".build-hashes" (a leading dot starts no extension).
bool not_interesting(std::string_view path);
// The records of the uploaded files stored as artifacts, hashed, in upload order.
std::vector<representation::file> stage(const std::vector<vardek::output_file>& data);
// SHA-256 over the digests of "opam-switch", "build-environment" and
// "system-packages"; none unless all three were uploaded.
std::optional<std::string> compute_input_id(const std::vector<representation::file>& artifacts);

struct SectionSynopsis {
  std::optional<std::string> section;
  std::optional<std::string> synopsis;
  std::optional<std::string> description;
};
// From the first "opam-switch" file (by last segment) with exactly one root
// package; all absent when there is none or it does not parse.
SectionSynopsis infer_section_and_synopsis(const std::vector<vardek::output_file>& data);
// The contents of "README.md", else of the first file whose last segment is
// "README.md".
std::optional<std::string> find_readme(const std::vector<vardek::output_file>& data);

// Creates the staging directory (and parents, mode 0755); an existing one is
// Msg "build directory already exists".
Result<void> prepare_staging(const fs::path& staging_dir);
// Writes script.txt, then console.txt, into the staging directory.
Result<ConsoleAndScript> save_console_and_script(const fs::path& staging_dir, std::string_view job_name,
                                                 const base::Uuid& uuid,
                                                 const std::vector<vardek::console_line>& console,
                                                 std::string_view script);
// Moves the new contents into the store (replacing) and the staging
// directory to datadir/<job>/<uuid>, each synced to the disk first and the
// directories they land in after. Called while the transaction that names
// them holds the write lock: a directory already in the build's place then
// belongs to no stored build (an upload stopped by a crash) and is replaced.
// On a failure the contents moved so far leave the store again.
Result<void> commit_files(const fs::path& datadir, const fs::path& staging_dir, std::string_view job_name,
                          const base::Uuid& uuid, const std::vector<representation::file>& new_files);

// Stores one received build (`head` and what `ingest` received): in one
// transaction that holds the write lock from the start, the contents the
// store lacks are chosen and the rows written; the files are committed
// before the transaction; then the upload hooks start when the build has a
// main binary. A failure leaves no rows, and `ingest` removes the staging
// directory. Precondition: no build with head.uuid exists.
Result<void> add_build(const fs::path& datadir, const fs::path& configdir, Id<UserTag> user_id,
                       const vardek::exec& head, Ingest& ingest, sqlite::Connection& db);
// Stores a build whose files are all in memory, through the same steps.
Result<void> add_build(const fs::path& datadir, const fs::path& configdir, Id<UserTag> user_id,
                       const vardek::exec& exec, sqlite::Connection& db);
// The files of removed builds, deleted only once their rows' removal has
// committed: a failure or a crash in between leaves files no row names
// (which the checks report), never rows that name missing files.
struct Leftovers {
  std::vector<fs::path> directories;  // build directories, relative to the data directory
  std::vector<std::string> digests;   // store contents the removed rows were the last to hold
};
// Removes one build's rows inside the caller's transaction (which should
// hold the write lock from its start) and adds its files to `leftovers`.
Result<void> delete_build(std::string_view job_name, Id<BuildTag> id, const base::Uuid& uuid, Leftovers& leftovers,
                          sqlite::Connection& db);
// After the commit: deletes the directories, and each store file that no row
// holds now, under the write lock, so that no upload can be storing that
// content meanwhile. Files that cannot be deleted are logged and left.
// Returns how many store files were deleted.
Result<std::size_t> remove_leftovers(const fs::path& datadir, const Leftovers& leftovers, sqlite::Connection& db);

// Upload hooks.

// --build-time=, --sha256=, --job=, --uuid=, --platform=, --cache-dir=,
// --data-dir=, --main-binary-filepath= and the main binary's store path.
std::vector<std::string> hook_arguments(const fs::path& datadir, std::string_view job_name, const base::Uuid& uuid,
                                        std::string_view platform, base::Ptime start,
                                        const representation::file& main_binary);
// The hook and its arguments, each quoted, joined by single spaces.
std::string hook_command_line(std::string_view hook, const std::vector<std::string>& arguments);
// The hooks of configdir/upload-hooks, in directory order: the entries that
// are regular files after following links, have all three execute bits and
// the extension ".sh". None when the folder cannot be opened.
std::vector<fs::path> runnable_hooks(const fs::path& configdir);
// Starts every runnable hook through `sh -c "<command line> &"`, so that it
// runs in the background; waits for none.
Result<void> execute_hooks(const fs::path& datadir, const fs::path& configdir, std::string_view job_name,
                           const base::Uuid& uuid, std::string_view platform, base::Ptime start,
                           const representation::file& main_binary);

// The Solo5 manifest and ABI note of a stored artifact, read through a
// read-only mapping; none (logged at debug) when either cannot be read.
std::optional<std::pair<solo5::Manifest, solo5::Abi>> solo5_manifest(const fs::path& datadir,
                                                                     const representation::file& f);

// solo5_manifest remembered by artifact digest: a stored file never changes
// its contents, so each is read once. Bounded by an estimate of the bytes
// held, least recently used out; a file that cannot be opened is not
// remembered, since it may be stored later. Thread-safe.
class Solo5Memo {
 public:
  using Notes = std::optional<std::pair<solo5::Manifest, solo5::Abi>>;
  static constexpr std::uint64_t default_capacity = 4u << 20;
  explicit Solo5Memo(std::uint64_t capacity_bytes = default_capacity) : memo_(capacity_bytes) {}
  Notes notes(const fs::path& datadir, const representation::file& f);
  std::uint64_t bytes() const;

 private:
  mutable std::mutex mutex_;
  base::Lru<std::string, Notes> memo_;
};

// Users and builds.

Result<std::optional<std::pair<Id<UserTag>, representation::user_info>>> user(std::string_view name,
                                                                              sqlite::Connection& db);
// An unrestricted user may upload for any job, even a new one; a restricted
// one only for an existing job on its access list.
Result<bool> authorized(Id<UserTag> user_id, const representation::user_info& info, std::string_view job_name,
                        sqlite::Connection& db);
Result<bool> build_exists(const base::Uuid& uuid, sqlite::Connection& db);

}  // namespace model
