/*
 * Finds entries under the data directory that no database row accounts for, and either lists them
 * or removes them. gc loads the digest of every artifact row and the job/UUID pair of every build
 * row into sets. Two scans then compare the store files and the build directories against those
 * sets, skipping anything written after the grace cutoff. Listing opens no transaction, while
 * removal runs under an immediate transaction and checks each store digest again before deleting.
 */
#include "admin/gc.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "admin/tool.hpp"
#include "db/vardek_db.hpp"
#include "model/error.hpp"
#include "platform/base/hex.hpp"

namespace admin {

namespace {

namespace fs = std::filesystem;

// An entry that nothing in the database accounts for.
struct Leftover {
  fs::path path;
  std::string digest;  // of a store file; empty for a directory
};

bool old_enough(const fs::path& path, fs::file_time_type cutoff) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  // An entry whose write time can't be read counts as too young, so it is kept.
  return !ec && written <= cutoff;
}

// Store files ("_artifacts/<hh>/<hex>") whose digest no row holds.
void orphan_store_files(const fs::path& datadir, const std::set<std::string>& held, fs::file_time_type cutoff,
                        std::vector<Leftover>& out) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(datadir / "_artifacts", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto digest = base::hex_decode(it->path().filename().string());
    // File names that aren't hex, or that decode to anything but 32 bytes, are not treated as
    // store files and are never listed.
    if (!digest || digest->size() != 32 || held.contains(*digest) || !old_enough(it->path(), cutoff)) continue;
    out.push_back({it->path(), std::move(*digest)});
  }
}

// "<job>/<uuid>" directories of no build row, and staging directories.
void orphan_directories(const fs::path& datadir, const std::set<std::string>& builds, fs::file_time_type cutoff,
                        std::vector<Leftover>& out) {
  std::error_code ec;
  for (fs::directory_iterator job(datadir, ec), end; !ec && job != end; job.increment(ec)) {
    const std::string name = job->path().filename().string();
    // _artifacts and _cache are skipped; every other directory, _staging included, is scanned as a
    // job.
    if (!job->is_directory(ec) || name == "_artifacts" || name == "_cache") continue;
    std::error_code inner;
    for (fs::directory_iterator build(job->path(), inner); !inner && build != end; build.increment(inner)) {
      const std::string uuid = build->path().filename().string();
      const bool known = builds.contains(name + "/" + uuid);
      // Under _staging every old directory counts, whatever its name; elsewhere only names that
      // parse as a UUID and match no build row count.
      if (build->is_directory(inner) && (name == "_staging" || (base::parse_uuid(uuid) && !known)) &&
          old_enough(build->path(), cutoff))
        out.push_back({build->path(), {}});
    }
  }
}

}  // namespace

model::Result<> gc(const std::string& datadir_text, const GcArgs& args) {
  const fs::path datadir(datadir_text);
  auto conn = VK_TRY(connect(datadir_text, false));
  sqlite::Connection& c = *conn;
  // With the default of 3600, an entry last written 59 minutes ago is newer than the cutoff and is
  // left alone.
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(args.grace_seconds);

  std::set<std::string> held;
  for (representation::Bytes& d : VK_TRY(c.collect(vardek_db::build_artifact::get_all_digests))) held.insert(std::move(d.data));
  std::set<std::string> builds;
  for (const auto& [job, uuid] : VK_TRY(c.collect(vardek_db::build::get_all_job_and_uuid)))
    builds.insert(job + "/" + base::to_string(uuid));
  std::vector<Leftover> found;
  orphan_store_files(datadir, held, cutoff, found);
  orphan_directories(datadir, builds, cutoff, found);

  if (!args.remove) {
    for (const auto& f : found) fmt::print("{}\n", f.path.lexically_relative(datadir).string());
    fmt::print("{} orphan(s); vardek-db gc --delete removes them\n", found.size());
    return {};
  }
  // Under the write lock: no upload stores one of these contents meanwhile,
  // and a content stored again since it was listed stays.
  auto tx = VK_TRY(sqlite::Transaction::begin_immediate(c));
  std::size_t removed = 0;
  for (const auto& f : found) {
    if (!f.digest.empty() && VK_TRY(c.find(vardek_db::build_artifact::exists, representation::Bytes{f.digest}))) continue;
    std::error_code ec;
    fs::remove_all(f.path, ec);
    // A failed removal is logged and skipped; the count and the commit still go ahead for the
    // rest.
    if (ec) {
      logging::warn(log_source(), "failed to remove {}: {}", f.path.string(), ec.message());
      continue;
    }
    fmt::print("removed {}\n", f.path.lexically_relative(datadir).string());
    ++removed;
  }
  VK_TRY(tx.commit());
  fmt::print("{} orphan(s) removed\n", removed);
  return {};
}

}  // namespace admin
