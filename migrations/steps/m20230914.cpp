// 17 -> 18: artifacts stored once per digest in the content-addressed store
// (_artifacts/<hh>/<sha256 hex>) instead of under each build's directory.
#include "migrations/steps/steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "migrations/layouts.hpp"
#include "model/error.hpp"
#include "model/layout.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "platform/process/process.hpp"

namespace migrations::steps::m20230914 {

namespace {

using layouts::Artifact;
using representation::Bytes;

const sqlite::Collect<std::tuple<std::int64_t, std::string, Bytes>> old_places{
    "SELECT id, localpath, sha256 FROM build_artifact ORDER BY id"};
const sqlite::Collect<std::tuple<std::string, std::string, std::string, Bytes>> build_places{
    "SELECT j.name, b.uuid, a.filepath, a.sha256 FROM build_artifact a, job j, build b "
    "WHERE b.id = a.build AND j.id = b.job ORDER BY a.id"};

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

Result<std::string> store_path(const std::string& datadir, const std::string& digest) {
  if (digest.size() != 32)
    return model::message(fmt::format("stored digest {} is not a SHA-256", base::hex_encode(digest)));
  return in_datadir(datadir, model::artifact_path(representation::file{{}, digest, 0}).string());
}

std::unexpected<model::Error> system_error(std::string_view operation, const std::string& path) {
  return model::message(fmt::format("{} {}: {}", operation, path, std::strerror(errno)));
}

// Reads the file through, giving its digest; with `copy_to` open, writes
// every piece there as well.
Result<std::string> digest_of_file(const std::string& path, const files::UniqueFd* copy_to = nullptr) {
  auto fd = VK_TRY(checked(files::open_read(path)));
  base::Sha256 digest;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("read", path);
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    digest.update(piece);
    if (copy_to) VK_TRY(checked(files::write_all(copy_to->get(), piece)));
  }
  return digest.finish();
}

// A hard link when the file system allows one (no bytes move), a copy
// otherwise; either way the digest of what landed at `temporary`.
Result<std::string> link_or_copy(const std::string& source, const std::string& temporary) {
  if (::link(source.c_str(), temporary.c_str()) == 0) return digest_of_file(temporary);
  files::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return system_error("open", temporary);
  auto digest = digest_of_file(source, &out);
  if (digest && ::close(out.release()) != 0) return system_error("close", temporary);
  return digest;
}

// Puts the artifact's file at its store path, leaving the old file where it
// is: a failure part-way leaves the database and every old file as they
// were. A store file already there with the right contents is taken as it
// is (a store file that a crash left behind, say).
Result<> place_in_store(const std::string& source, const std::string& target, const std::string& digest,
                        const std::string& localpath, NewFiles& placed) {
  if (::access(target.c_str(), F_OK) == 0) {
    if (VK_TRY(digest_of_file(target)) == digest) return {};
    logging::warn(log_source(), "{} does not hold what its name says: replacing it", target);
  }
  placed.before_creating(target);
  VK_TRY(checked(files::make_directories(parent_of(target))));
  const std::string temporary = target + ".tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return system_error("unlink", temporary);
  auto landed = link_or_copy(source, temporary);
  if (!landed || *landed != digest) {
    ::unlink(temporary.c_str());
    if (!landed) return std::unexpected(landed.error());
    return model::message(fmt::format("artifact {}: its contents do not match the stored SHA-256 {}", localpath,
                                      base::hex_encode(digest)));
  }
  return rename_or_discard(temporary, target);
}

Result<Removals> migrate(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 17));
  VK_TRY(conn.exec_sql(layouts::create_artifact(Artifact::A18, "new_build_artifact")));
  VK_TRY(conn.exec_sql(
      "INSERT INTO new_build_artifact(id, filepath, sha256, size, build) "
      "SELECT id, filepath, sha256, size, build FROM build_artifact"));
  auto rows = VK_TRY(conn.collect(old_places));
  Progress progress("artifacts copied into the store", rows.size());
  std::set<std::string> done;  // store paths placed in this run
  NewFiles placed;
  Removals old_files;
  auto stored = [&]() -> Result<> {
    VK_TRY(list_iter_result(
        [&](const auto& row) -> Result<> {
          const auto& [id, localpath, digest] = row;
          const std::string source =
              VK_TRY(inside_datadir(datadir, localpath, fmt::format("artifact id {}", id)));
          const std::string target = VK_TRY(store_path(datadir, digest.data));
          if (!done.contains(target)) VK_TRY(place_in_store(source, target, digest.data, localpath, placed));
          done.insert(target);
          old_files.push_back(source);
          progress.step();
          return {};
        },
        rows));
    namespace schema = vardek_db::schema;
    VK_TRY(replace_table(conn, "build_artifact",
                               {schema::idx_build_artifact_sha256, schema::idx_build_artifact_build}));
    VK_TRY(sync_datadir(datadir));
    return set_version(conn, 18);
  }();
  if (!stored) {
    placed.discard();
    return std::unexpected(stored.error());
  }
  // Every artifact is in the store: the old files go once the step has
  // committed.
  return old_files;
}

// cp into "<target>.tmp", renamed over the target once cp succeeded.
Result<> copy_paths(const std::string& stored, const std::string& target) {
  VK_TRY(checked(files::make_directories(parent_of(target))));
  const std::string temporary = target + ".tmp";
  // "--": a data directory given as a relative path could start with "-".
  auto outcome = process::run({"cp", "--", stored, temporary});
  if (!outcome || !std::holds_alternative<process::Exited>(outcome->status) ||
      std::get<process::Exited>(outcome->status).code != 0) {
    ::unlink(temporary.c_str());
    if (!outcome) return model::message(std::move(outcome.error()));
    return model::message("cp failed: " + process::describe(outcome->status));
  }
  return rename_or_discard(temporary, target);
}

Result<Removals> rollback(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 18));
  VK_TRY(conn.exec_sql(layouts::create_artifact(Artifact::A3, "new_build_artifact")));
  VK_TRY(conn.exec_sql(
      "INSERT INTO new_build_artifact(id, filepath, localpath, sha256, size, build) "
      "SELECT a.id, a.filepath, j.name || '/' || b.uuid || '/output/' || a.filepath, a.sha256, a.size, a.build "
      "FROM build_artifact a, job j, build b WHERE b.id = a.build AND j.id = b.job"));
  auto rows = VK_TRY(conn.collect(build_places));
  // Every path is checked before the first copy, so that a refusal leaves
  // no file behind.
  for (const auto& [job, uuid, filepath, digest] : rows) {
    if (!stays_below(job + "/" + uuid) || !stays_below(filepath))
      return model::message(fmt::format(
          "artifact {} of build {}/{} would be copied outside the build's directory: refusing to go on", filepath,
          job, uuid));
  }
  Progress progress("artifacts copied back to their builds", rows.size());
  std::set<std::string> stored;
  NewFiles copies;
  auto copied = [&]() -> Result<> {
    VK_TRY(list_iter_result(
        [&](const auto& row) -> Result<> {
          const auto& [job, uuid, filepath, digest] = row;
          const std::string from = VK_TRY(store_path(datadir, digest.data));
          const std::string target = in_datadir(datadir, job + "/" + uuid + "/output/" + filepath);
          copies.before_creating(target);
          VK_TRY(copy_paths(from, target));
          stored.insert(from);
          progress.step();
          return {};
        },
        rows));
    VK_TRY(replace_table(conn, "build_artifact", {vardek_db::schema::idx_build_artifact_sha256}));
    VK_TRY(sync_datadir(datadir));
    return set_version(conn, 17);
  }();
  if (!copied) {
    copies.discard();
    return std::unexpected(copied.error());
  }
  // Every build has its copies: the store files go once the step has
  // committed.
  return Removals(stored.begin(), stored.end());
}

}  // namespace

const Migration& migration() {
  static const Migration m{18, 17, "2023-09-14", "Artifacts are stored content-addressed in the filesystem",
                                 "Artifacts are stored under their build's job name and uuid", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20230914
