#pragma once
// The diffoscope reports kept in the cache directory, named by the digests
// of the two files compared.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/error.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace model {

namespace fs = std::filesystem;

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

}  // namespace model
