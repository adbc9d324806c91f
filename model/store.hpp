#pragma once
// Storing a received build and removing stored ones: the rows in one
// transaction, the files moved or deleted around its commit so that no row
// ever names a missing file.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/representation.hpp"
#include "model/error.hpp"
#include "model/ingest.hpp"
#include "platform/base/uuid.hpp"
#include "platform/sign/ed25519.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "records/vardek.hpp"

namespace model {

namespace fs = std::filesystem;
using representation::BuildTag;
using representation::Id;
using representation::UserTag;

// Moves the new contents into the store (replacing) and the staging
// directory to datadir/<job>/<uuid>, each synced to the disk first and the
// directories they land in after. Called while the transaction that names
// them holds the write lock: a directory already in the build's place then
// belongs to no stored build (an upload stopped by a crash) and is replaced.
// On a failure the contents moved so far leave the store again.
Result<void> commit_files(const fs::path& datadir, const fs::path& staging_dir, std::string_view job_name,
                          const base::Uuid& uuid, const std::vector<representation::file>& new_files);

// Signs the statement of each build stored (model/statement.hpp) with the
// server's key, naming the user who uploaded it.
struct Signing {
  const sign::PrivateKey& key;
  std::string uploader;
};

// Stores one received build (`head` and what `ingest` received): in one
// transaction that holds the write lock from the start, the contents the
// store lacks are chosen and the rows written; the files are committed
// before the transaction; then the upload hooks start when the build has a
// main binary. With `signing`, the build's signed statement is written
// into its directory before the files are committed. A failure leaves no
// rows, and `ingest` removes the staging directory. Precondition: no build
// with head.uuid exists.
Result<void> add_build(const fs::path& datadir, const fs::path& configdir, Id<UserTag> user_id,
                       const vardek::exec& head, Ingest& ingest, sqlite::Connection& db,
                       const Signing* signing = nullptr);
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

Result<bool> build_exists(const base::Uuid& uuid, sqlite::Connection& db);

}  // namespace model
