/*
 * Names diffoscope reports in the cache directory after the digests of the two compared files, and
 * reads those digests back from a filename. The directory listing splits names into parsed reports
 * and strangers. A report becomes an orphan when either digest matches no artifact row.
 * remove_orphan_diffoscope_reports deletes what that listing calls orphans.
 * remove_leftover_diffoscope_files walks the directory on its own and removes only hidden entries.
 */
#include "model/diffoscope_store.hpp"

#include "db/vardek_db.hpp"
#include "model/layout.hpp"
#include "platform/base/hex.hpp"

namespace model {



fs::path diffoscope_dir(const fs::path& datadir) { return cachedir(datadir) / diffoscope_dirname; }

std::string diffoscope_stem(std::string_view left_sha256, std::string_view right_sha256) {
  // Each raw digest becomes lower-case hex. For two 32-byte digests the stem is 64 + 1 + 64 = 129
  // characters, the length digests_of_diffoscope_name checks for.
  return base::hex_encode(left_sha256) + "-" + base::hex_encode(right_sha256);
}

std::optional<std::pair<std::string, std::string>> digests_of_diffoscope_name(std::string_view filename) {
  constexpr std::size_t hex_digest_size = 64;
  std::string_view stem;
  // When neither suffix matches, stem stays empty and fails the length check below.
  for (std::string_view suffix : {std::string_view(".html"), std::string_view(".failed")})
    if (filename.ends_with(suffix)) stem = filename.substr(0, filename.size() - suffix.size());
  if (stem.size() != 2 * hex_digest_size + 1 || stem[hex_digest_size] != '-') return std::nullopt;
  const std::string_view left = stem.substr(0, hex_digest_size), right = stem.substr(hex_digest_size + 1);
  // Upper-case hex is rejected, so such a name is listed as a stranger. The hex_decode results are
  // only dereferenced after both halves have passed this check.
  if (!base::is_lower_hex_digest(left) || !base::is_lower_hex_digest(right)) return std::nullopt;
  return std::pair{*base::hex_decode(left), *base::hex_decode(right)};
}

Result<DiffoscopeListing> list_diffoscope_dir(const fs::path& dir, sqlite::Connection& db) {
  std::error_code ec;
  std::vector<std::pair<fs::path, std::pair<std::string, std::string>>> reports;
  DiffoscopeListing listing;
  // An iteration error ends the loop, and entries read before it stay in the listing. A missing
  // directory ends the walk without a warning.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto digests = digests_of_diffoscope_name(name)) reports.emplace_back(it->path(), std::move(*digests));
    else listing.strangers.push_back(std::move(name));
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    logging::warn(log_source(), "Cannot list {}: {}", dir.string(), ec.message());
  // Because of the short-circuit ||, the second digest is only looked up when the first one still
  // exists. A database error returns from the function and no listing is produced.
  for (auto& [path, digests] : reports)
    if (!VK_TRY(db.find(vardek_db::build_artifact::exists, representation::Bytes{digests.first})) ||
        !VK_TRY(db.find(vardek_db::build_artifact::exists, representation::Bytes{digests.second})))
      listing.orphans.push_back(std::move(path));
  return listing;
}

void remove_leftover_diffoscope_files(const fs::path& datadir) {
  const fs::path dir = diffoscope_dir(datadir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names with a leading "." go. remove_all also deletes a hidden directory together with
    // its contents.
    if (!name.starts_with('.')) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) logging::warn(log_source(), "Failed to remove {}: {}", it->path().string(), removed.message());
    else logging::info(log_source(), "Removed {}, left by a diffoscope run that did not finish", name);
  }
}

Result<std::size_t> remove_orphan_diffoscope_reports(const fs::path& datadir, sqlite::Connection& db) {
  const auto listing = VK_TRY(list_diffoscope_dir(diffoscope_dir(datadir), db));
  std::size_t removed = 0;
  for (const fs::path& path : listing.orphans) {
    std::error_code ec;
    // fs::remove returns false without an error for a path that is already gone, so that path is
    // not counted.
    if (fs::remove(path, ec)) ++removed;
    if (ec) logging::warn(log_source(), "failed to remove diffoscope report {}: {}", path.string(), ec.message());
  }
  return removed;
}

}  // namespace model
