/*
 * Stores a received build and removes stored ones, keeping the database rows and the files under
 * the data directory in step. add_build checks the job name and opens a transaction that takes the
 * write lock at once. store_build then chooses the contents the store lacks, writes the build, tag
 * and artifact rows, optionally signs the statement into the staging directory, and has
 * commit_files move the files into place; only then does add_build commit. delete_build drops rows
 * inside the caller's transaction, and remove_leftovers deletes their files after that commit,
 * rechecking each content under the lock.
 */
#include "model/store.hpp"

#include <unistd.h>

#include <optional>
#include <set>
#include <utility>

#include "db/vardek_db.hpp"
#include "model/hooks.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "model/outputs.hpp"
#include "model/statement.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"
#include "platform/fs/fs.hpp"

namespace model {

namespace {

using representation::JobTag;

// try_add may add the tag name, and its id is then looked up by name either way. The job's value
// is updated when one exists and added otherwise, so the newest upload's value replaces an older
// one.
Result<void> set_tag(sqlite::Connection& db, const std::string& name, const std::string& value, Id<JobTag> job) {
  VK_TRY(db.exec(vardek_db::tag::try_add, name));
  auto tag = VK_TRY(db.find(vardek_db::tag::get_id_by_name, name));
  auto existing = VK_TRY(db.find_opt(vardek_db::job_tag::get_value, tag, job));
  const auto& request = existing ? vardek_db::job_tag::update : vardek_db::job_tag::add;
  return db.exec(request, tag, value, job);
}

// Contents this upload moved into the store, which no committed row names:
// taken out again when the build is not stored after all.
void remove_new_contents(const std::vector<fs::path>& stored) {
  std::error_code ec;
  // fs::remove gives false with no error when the file is already gone, and that case is not
  // logged; a real failure is logged and the remaining paths are still tried.
  for (const auto& path : stored)
    if (!fs::remove(path, ec) && ec) logging::warn(log_source(), "failed to remove {}: {}", path.string(), ec.message());
}

// Handlers refuse such names first; this keeps every caller inside the data directory.
Result<void> refuse_bad_job_name(std::string_view name) {
  if (is_valid_job_name(name)) return {};
  return message("bad job name " + base::quoted(name));
}

// Example: "bin/tool" counts as a binary, while "lib/bin/tool" and a bare "bin" do not, since only
// the leading text of the path is compared.
bool is_binary(const representation::file& f) { return f.filepath.string().starts_with("bin/"); }

// The received contents the store lacks; the staged copies of the others
// are removed, so that only the console and script stay behind. Runs inside
// the transaction that stores the build, so no other writer can remove the
// last holder of a content between the choice and the commit.
Result<std::vector<representation::file>> new_contents(sqlite::Connection& db, const Ingest& ingest) {
  std::vector<representation::file> fresh;
  std::set<std::string> seen;
  for (const auto& f : ingest.artifacts()) {
    // Each digest is handled once: files with the same bytes share one staged copy, so a second
    // unlink would fail; fresh keeps only the first such file.
    if (!seen.insert(f.sha256).second) continue;
    auto exists = VK_TRY(db.find(vardek_db::build_artifact::exists, representation::Bytes{f.sha256}));
    if (!exists) {
      fresh.push_back(f);
      continue;
    }
    // The staged copy is named by the hex digest. When a committed build already holds that
    // content, this copy is deleted, and an unlink failure ends the upload with the errno text.
    const fs::path copy = ingest.directory() / base::hex_encode(f.sha256);
    if (::unlink(copy.c_str()) != 0) return message(errno_text("unlink", copy));
  }
  return fresh;
}

// The build's row, under its job (added when new); Conflict when another
// upload of the UUID was stored first.
Result<std::pair<Id<JobTag>, Id<BuildTag>>> add_build_row(sqlite::Connection& db, Id<UserTag> user_id,
                                                          const vardek::exec& exec, const Ingest& ingest) {
  const std::string& job_name = exec.job.name;
  VK_TRY(db.exec(vardek_db::job::try_add, job_name));
  // Read back by name whether try_add added the job or it existed; if it is still absent the
  // upload ends with NotFound.
  auto job = VK_TRY(db.find_opt(vardek_db::job::get_id_by_name, job_name));
  if (!job) return not_found();
  const representation::build row{
      .uuid = exec.uuid,
      .start = exec.start,
      .finish = exec.finish,
      .result = exec.result,
      .console = ingest.paths().console,
      .script = ingest.paths().script,
      .platform = exec.job.platform,
      .main_binary = std::nullopt,
      .input_id = compute_input_id(ingest.artifacts()),
      .user_id = user_id,
      .job_id = *job,
  };
  if (auto added = db.exec(vardek_db::build::add, row); !added) {
    // Every constraint failure of this insert becomes Conflict; other database errors pass through
    // unchanged.
    if (added.error().code == SQLITE_CONSTRAINT) return std::unexpected(Error{Conflict{"build with same uuid exists"}});
    return std::unexpected(Error{added.error()});
  }
  auto build_id = VK_TRY(db.find(representation::last_insert_rowid<BuildTag>));
  return std::pair{*job, build_id};
}

// The job's tags from the build's README and switch export, where present.
Result<void> set_job_tags(sqlite::Connection& db, Id<JobTag> job_id, const Ingest& ingest) {
  SectionSynopsis inferred = infer_section_and_synopsis(ingest.kept());
  const std::pair<const char*, std::optional<std::string>> tags[] = {
      {"readme.md", find_readme(ingest.kept())},
      {"section", std::move(inferred.section)},
      {"synopsis", std::move(inferred.synopsis)},
      {"description", std::move(inferred.description)},
  };
  // A tag with no value found is skipped, so a value set by an earlier build of the job stays.
  for (const auto& [name, value] : tags)
    if (value) VK_TRY(set_tag(db, name, *value, job_id));
  return {};
}

// The artifact rows. A build with exactly one file under "bin/" has it as
// its main binary; with several, none is main and all are plain artifacts.
Result<std::optional<representation::file>> add_artifact_rows(sqlite::Connection& db, Id<BuildTag> build_id,
                                                   const vardek::exec& exec, const std::vector<representation::file>& staged) {
  std::vector<const representation::file*> binaries;
  std::vector<const representation::file*> rest;
  for (const auto& f : staged) (is_binary(f) ? binaries : rest).push_back(&f);
  std::optional<representation::file> main_binary;
  std::vector<const representation::file*> remaining;
  if (binaries.empty()) {
    logging::debug(log_source(), "Zero binaries for build {}", base::to_string(exec.uuid));
    remaining = std::move(rest);
  } else if (binaries.size() == 1) {
    const representation::file& binary = *binaries.front();
    VK_TRY(db.exec(vardek_db::build_artifact::add, binary, build_id));
    auto artifact = VK_TRY(db.find(representation::last_insert_rowid<representation::BuildArtifactTag>));
    VK_TRY(db.exec(vardek_db::build::set_main_binary, build_id, artifact));
    main_binary = binary;
    remaining = std::move(rest);
  } else {
    std::string paths_text;
    for (const auto* b : binaries) paths_text += (paths_text.empty() ? "" : ",") + b->filepath.string();
    logging::warn(log_source(), "Multiple binaries for build {}: {}", base::to_string(exec.uuid), paths_text);
    // Example: with bin/a and bin/b, both go in as plain artifacts with no main binary, so
    // add_build returns without running the hooks.
    for (const auto& f : staged) remaining.push_back(&f);
  }
  for (const auto* f : remaining) VK_TRY(db.exec(vardek_db::build_artifact::add, *f, build_id));
  return main_binary;
}

// What store_build wrote: the main binary, and the contents new to the store.
struct Stored {
  std::optional<representation::file> main_binary;
  std::vector<representation::file> fresh;
};

// The rows of one build, then its files.
Result<Stored> store_build(sqlite::Connection& db, const fs::path& datadir, Id<UserTag> user_id,
                           const vardek::exec& exec, const Ingest& ingest, const Signing* signing) {
  // Before this build's own rows hold its contents.
  auto fresh = VK_TRY(new_contents(db, ingest));
  const auto [job_id, build_id] = VK_TRY(add_build_row(db, user_id, exec, ingest));
  VK_TRY(set_job_tags(db, job_id, ingest));
  auto main_binary = VK_TRY(add_artifact_rows(db, build_id, exec, ingest.artifacts()));
  // The envelope is written into the staging directory, so the rename in commit_files carries it
  // into the build's directory along with the console and script.
  if (signing)
    VK_TRY(statement::write_server_envelope(ingest.directory(), signing->key, exec, signing->uploader,
                                            ingest.artifacts()));
  // Files move while the transaction is still open and add_build commits afterwards, so a crash
  // between the two leaves files that no row names, never rows that name missing files.
  VK_TRY(commit_files(datadir, ingest.directory(), exec.job.name, exec.uuid, fresh));
  return Stored{std::move(main_binary), std::move(fresh)};
}

}  // namespace

Result<void> commit_files(const fs::path& datadir, const fs::path& staging_dir, std::string_view job_name,
                          const base::Uuid& uuid, const std::vector<representation::file>& new_files) {
  auto fail = [](std::string text) { return std::unexpected(Error{Msg{std::move(text)}}); };
  const fs::path job_dir = datadir / fs::path(job_name);
  const fs::path build_dir = job_dir / base::to_string(uuid);
  std::vector<fs::path> moved;
  // The steps run inside one lambda so that every early return reaches the cleanup below.
  const auto steps = [&]() -> Result<void> {
    for (const auto& f : new_files)
      if (auto r = files::sync_path((staging_dir / base::hex_encode(f.sha256)).string()); !r) return fail(r.error());
    // The empty name makes the path the staging directory itself, so its entries are synced along
    // with the console and script files.
    for (const char* name : {"console.txt", "script.txt", ""})
      if (auto r = files::sync_path((staging_dir / name).string()); !r) return fail(r.error());
    // Directories whose entries change are gathered here and synced after all renames; the set
    // keeps each parent once, even when many contents land in it.
    std::set<fs::path> landed = {datadir, job_dir};
    if (!new_files.empty()) landed.insert(datadir / "_artifacts");
    for (const auto& f : new_files) {
      const fs::path destination = datadir / artifact_path(f);
      if (auto r = files::make_directories(destination.parent_path().string()); !r) return fail(r.error());
      const fs::path source = staging_dir / base::hex_encode(f.sha256);
      if (::rename(source.c_str(), destination.c_str()) != 0) return fail(errno_text("rename", source));
      // Recorded right after its rename, so a failure removes exactly the contents already moved.
      moved.push_back(destination);
      landed.insert(destination.parent_path());
    }
    if (auto r = files::make_directories(job_dir.string()); !r) return fail(r.error());
    if (fs::exists(build_dir)) {
      logging::warn(log_source(), "Replacing {}, left by an upload that did not finish", build_dir.string());
      std::error_code ec;
      // The error code of this removal is not examined; the steps go on to the rename.
      fs::remove_all(build_dir, ec);
    }
    if (auto r = files::rename_noreplace(staging_dir.string(), build_dir.string()); !r) return fail(r.error());
    // Synced after the renames so that the new directory entries reach the disk, not only the
    // files' bytes.
    for (const auto& dir : landed)
      if (auto r = files::sync_path(dir.string()); !r) return fail(r.error());
    return {};
  };
  auto done = steps();
  // Only the moved contents are removed here; neither the staging directory nor the build
  // directory is touched.
  if (!done) remove_new_contents(moved);
  return done;
}

Result<void> add_build(const fs::path& datadir, const fs::path& configdir, Id<UserTag> user_id,
                       const vardek::exec& head, Ingest& ingest, sqlite::Connection& db, const Signing* signing) {
  // The name becomes a path under the data directory, so it is checked before any path or
  // transaction is made.
  VK_TRY(refuse_bad_job_name(head.job.name));
  // Holding the write lock from the start means no other writer can remove a content that
  // new_contents found stored before this commit.
  auto tx = VK_TRY(sqlite::Transaction::begin_immediate(db));
  auto stored = store_build(db, datadir, user_id, head, ingest, signing);
  if (!stored) {
    if (auto rb = tx.rollback(); !rb)
      logging::warn(log_source(), "Failed to rollback: {}", sqlite::describe(rb.error()));
    return std::unexpected(stored.error());
  }
  // From here the staging directory is the build's directory.
  ingest.stored();
  if (auto r = tx.commit(); !r) {
    // Without rows the files would only be orphans.
    std::error_code ec;
    // The paths are rebuilt from the job name and UUID the same way commit_files built them;
    // removal errors are not checked.
    fs::remove_all(datadir / fs::path(head.job.name) / base::to_string(head.uuid), ec);
    std::vector<fs::path> fresh;
    for (const auto& f : stored->fresh) fresh.push_back(datadir / artifact_path(f));
    remove_new_contents(fresh);
    return std::unexpected(Error{r.error()});
  }
  // A build with no main binary (none, or several under bin/) is stored without running the upload
  // hooks.
  if (!stored->main_binary) return {};
  return execute_hooks(datadir, configdir, head.job.name, head.uuid, head.job.platform, head.start,
                       *stored->main_binary);
}

// Passes each in-memory file through the same begin, write and end sequence that an upload uses,
// then stores the build with signing left at its null default.
Result<void> add_build(const fs::path& datadir, const fs::path& configdir, Id<UserTag> user_id,
                       const vardek::exec& exec, sqlite::Connection& db) {
  VK_TRY(refuse_bad_job_name(exec.job.name));
  auto ingest = VK_TRY(Ingest::open(datadir, exec));
  for (const auto& f : exec.data) {
    VK_TRY(ingest->begin(f.path, f.contents.size()));
    VK_TRY(ingest->write(f.contents));
    VK_TRY(ingest->end());
  }
  return add_build(datadir, configdir, user_id, exec, *ingest, db);
}

Result<void> delete_build(std::string_view job_name, Id<BuildTag> id, const base::Uuid& uuid, Leftovers& leftovers,
                          sqlite::Connection& db) {
  // Collected before the rows go, while the query can still see them; the files themselves are
  // left for remove_leftovers.
  auto orphans = VK_TRY(db.collect(vardek_db::build_artifact::get_orphaned_by_build, id));
  VK_TRY(db.exec(vardek_db::build_artifact::remove_by_build, id));
  VK_TRY(db.exec(vardek_db::build::remove, id));
  leftovers.directories.push_back(fs::path(job_name) / base::to_string(uuid));
  for (representation::Bytes& digest : orphans) leftovers.digests.push_back(std::move(digest.data));
  return {};
}

Result<std::size_t> remove_leftovers(const fs::path& datadir, const Leftovers& leftovers, sqlite::Connection& db) {
  std::error_code ec;
  // Directories are removed before the lock is taken, since their build rows are already gone.
  for (const auto& dir : leftovers.directories) {
    fs::remove_all(datadir / dir, ec);  // a missing directory is no error
    if (ec) logging::warn(log_source(), "failed to remove build directory {}: {}", (datadir / dir).string(), ec.message());
  }
  // The lock keeps uploads from storing one of these contents meanwhile.
  auto tx = VK_TRY(sqlite::Transaction::begin_immediate(db));
  std::size_t removed = 0;
  std::set<std::string> seen;
  for (const auto& digest : leftovers.digests) {
    // Several removed builds may list the same digest.
    if (!seen.insert(digest).second) continue;
    // Skipped when a row holds the content again, as an upload may have stored it between the
    // rows' removal and this lock.
    if (VK_TRY(db.find(vardek_db::build_artifact::exists, representation::Bytes{digest}))) continue;
    const fs::path path = datadir / artifact_path(representation::file{.filepath = {}, .sha256 = digest, .size = 0});
    // Only files actually deleted are counted: an absent file adds nothing, and a failure is
    // logged and the file left.
    if (fs::remove(path, ec)) ++removed;
    if (ec) logging::warn(log_source(), "failed to remove orphan artifact {}: {}", path.string(), ec.message());
  }
  VK_TRY(tx.commit());
  return removed;
}

Result<bool> build_exists(const base::Uuid& uuid, sqlite::Connection& db) {
  auto found = VK_TRY(db.find_opt(vardek_db::build::get_by_uuid, uuid));
  return found.has_value();
}

}  // namespace model
