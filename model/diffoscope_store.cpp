#include "model/diffoscope_store.hpp"

#include "db/vardek_db.hpp"
#include "model/layout.hpp"
#include "platform/base/hex.hpp"

namespace model {

namespace rep = representation;

namespace {

constexpr std::size_t hex_digest_size = 64;

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == hex_digest_size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

fs::path diffoscope_dir(const fs::path& datadir) { return cachedir(datadir) / diffoscope_dirname; }

std::string diffoscope_stem(std::string_view left_sha256, std::string_view right_sha256) {
  return base::hex_encode(left_sha256) + "-" + base::hex_encode(right_sha256);
}

std::optional<std::pair<std::string, std::string>> digests_of_diffoscope_name(std::string_view filename) {
  std::string_view stem;
  for (std::string_view suffix : {std::string_view(".html"), std::string_view(".failed")})
    if (filename.ends_with(suffix)) stem = filename.substr(0, filename.size() - suffix.size());
  if (stem.size() != 2 * hex_digest_size + 1 || stem[hex_digest_size] != '-') return std::nullopt;
  const std::string_view left = stem.substr(0, hex_digest_size), right = stem.substr(hex_digest_size + 1);
  if (!is_lower_hex_digest(left) || !is_lower_hex_digest(right)) return std::nullopt;
  return std::pair{*base::hex_decode(left), *base::hex_decode(right)};
}

Result<DiffoscopeListing> list_diffoscope_dir(const fs::path& dir, sqlite::Connection& db) {
  std::error_code ec;
  std::vector<std::pair<fs::path, std::pair<std::string, std::string>>> reports;
  DiffoscopeListing listing;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto digests = digests_of_diffoscope_name(name)) reports.emplace_back(it->path(), std::move(*digests));
    else listing.strangers.push_back(std::move(name));
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    logging::warn(log_source(), "Cannot list {}: {}", dir.string(), ec.message());
  for (auto& [path, digests] : reports)
    if (!VK_TRY(db.find(vardek_db::build_artifact::exists, rep::Bytes{digests.first})) ||
        !VK_TRY(db.find(vardek_db::build_artifact::exists, rep::Bytes{digests.second})))
      listing.orphans.push_back(std::move(path));
  return listing;
}

Result<std::size_t> remove_orphan_diffoscope_reports(const fs::path& datadir, sqlite::Connection& db) {
  const auto listing = VK_TRY(list_diffoscope_dir(diffoscope_dir(datadir), db));
  std::size_t removed = 0;
  for (const fs::path& path : listing.orphans) {
    std::error_code ec;
    if (fs::remove(path, ec)) ++removed;
    if (ec) logging::warn(log_source(), "failed to remove diffoscope report {}: {}", path.string(), ec.message());
  }
  return removed;
}

}  // namespace model
