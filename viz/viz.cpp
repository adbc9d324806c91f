/*
 * Maps each visualisation kind and renderer version to a cache directory, and each input hash to
 * an HTML file in it, then finds the newest rendering of an input. rendered_version scans the
 * cache for <kind>_<n> directories and takes the largest n. rendered_path then walks down from
 * that n to 1 and returns the first regular file for the hash. get_viz_version_from_dirs and
 * choose_versioned_viz_path wrap those two and turn their none into an error message.
 * kind_version_of_dirname and is_cache_file read back the same <kind>_<version> layout that
 * viz_dir writes.
 */
#include "viz/viz.hpp"

#include "platform/base/integer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/hex.hpp"
#include "platform/base/integer.hpp"
#include "platform/log/log.hpp"

namespace viz {

namespace fs = std::filesystem;

std::string_view viz_type_to_string(VizType kind) {
  switch (kind) {
    case VizType::Treemap: return "treemap";
    case VizType::Dependencies: return "dependencies";
  }
  // Each enumerator returns inside the switch, so control gets here only for a value that names
  // none of them.
  std::unreachable();
}

fs::path viz_dir(const fs::path& cachedir, VizType kind, int version) {
  // For example Treemap with version 3 gives <cachedir>/treemap_3.
  return cachedir / fmt::format("{}_{}", viz_type_to_string(kind), version);
}

fs::path viz_path(const fs::path& cachedir, VizType kind, int version, std::string_view input_hash) {
  return viz_dir(cachedir, kind, version) / fmt::format("{}.html", input_hash);
}

namespace {

// The text of every error this file returns: the path, a colon, then the error code's message.
std::string failure(const fs::path& path, const std::error_code& ec) {
  return fmt::format("{}: {}", path.string(), ec.message());
}

}  // namespace

std::optional<int> parse_version(std::string_view text) {
  const auto v = base::parse_int(text);
  // The wider parse result is range-checked before the narrowing cast, so a number beyond int
  // becomes none instead of wrapping.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<KindVersion> kind_version_of_dirname(std::string_view name) {
  // Tries each kind's prefix in turn; the two prefixes cannot both match. "treemap_4" gives
  // Treemap 4, while "treemap_x" and "other_4" give none.
  for (VizType kind : {VizType::Treemap, VizType::Dependencies}) {
    const std::string prefix = fmt::format("{}_", viz_type_to_string(kind));
    if (!name.starts_with(prefix)) continue;
    if (const auto version = parse_version(name.substr(prefix.size()))) return KindVersion{kind, *version};
  }
  return std::nullopt;
}

bool is_cache_file(const fs::path& path) {
  const auto first = path.begin();
  // Accepts exactly two components, the version directory and a file name. "treemap_2" alone and
  // "a/b/c" are both refused.
  if (first == path.end() || std::next(first) == path.end() || std::next(first, 2) != path.end()) return false;
  const std::string name = std::next(first)->string();
  return kind_version_of_dirname(first->string()) &&
         (name == ".done" || (name.ends_with(".html") && base::is_lower_hex_digest(name.substr(0, name.size() - 5))));
}

std::expected<std::optional<int>, std::string> rendered_version(const fs::path& cachedir, VizType kind) {
  std::error_code ec;
  // A cache directory that does not exist counts as nothing rendered, not as an error.
  if (fs::status(cachedir, ec).type() == fs::file_type::not_found) return std::nullopt;
  std::vector<fs::path> entries;
  // Entries are collected first and typed later, so an iteration error aborts the scan cleanly.
  // Names that begin with a dot are skipped.
  for (fs::directory_iterator it(cachedir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with('.')) entries.push_back(it->path());
  }
  if (ec) return std::unexpected(failure(cachedir, ec));

  const std::string prefix = fmt::format("{}_", viz_type_to_string(kind));
  // Starting at -1 means a negative version never wins: a lone "treemap_-1" still gives none.
  int newest = -1;
  for (const fs::path& entry : entries) {
    const fs::file_status st = fs::status(entry, ec);
    // A dangling link is simply no directory; only a failed test is worth a warning.
    if (ec && st.type() != fs::file_type::not_found) {
      logging::warn(logging::default_source(), "{}", failure(entry, ec));
      continue;
    }
    // Plain files named like a version are not versions. status follows links, so a link to a
    // directory counts.
    if (!fs::is_directory(st)) continue;
    const std::string name = entry.filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::optional<int> version = parse_version(std::string_view(name).substr(prefix.size()));
    if (!version) {
      logging::warn(logging::default_source(), "Failed to read visualization-version from directory: '{}'",
                    entry.string());
      continue;
    }
    newest = std::max(newest, *version);
  }
  if (newest == -1) return std::nullopt;
  return newest;
}

std::expected<std::optional<fs::path>, std::string> rendered_path(const fs::path& cachedir, VizType kind,
                                                                  std::string_view input_hash, int newest_version) {
  // Versions start at 1; a stray directory such as treemap_0 ends the search
  // instead of sending it down through the negative numbers.
  for (int version = newest_version; version >= 1; --version) {
    fs::path path = viz_path(cachedir, kind, version, input_hash);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // The not-found test comes before the error test because status reports a missing file through
    // ec as well. For example, with newest 3 and the file only in treemap_1, versions 3 and 2 are
    // skipped and 1 is returned.
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) return std::unexpected(failure(path, ec));
    // Anything else with that name, such as a directory, is passed over for an older version.
    if (fs::is_regular_file(st)) return path;
  }
  return std::nullopt;
}

std::expected<int, std::string> get_viz_version_from_dirs(const fs::path& cachedir, VizType kind) {
  auto newest = rendered_version(cachedir, kind);
  if (!newest) return std::unexpected(std::move(newest.error()));
  // Separates a missing cache directory from a cache that lacks any directory of this kind, so the
  // two get different messages.
  if (!*newest) {
    // A missing cache reads as the directory error it always gave.
    if (!fs::exists(cachedir))
      return std::unexpected(failure(cachedir, std::make_error_code(std::errc::no_such_file_or_directory)));
    return std::unexpected(fmt::format("Couldn't find any visualization-version of {}", viz_type_to_string(kind)));
  }
  return **newest;
}

std::expected<fs::path, std::string> choose_versioned_viz_path(const fs::path& cachedir, VizType kind,
                                                               std::string_view input_hash, int newest_version) {
  auto path = rendered_path(cachedir, kind, input_hash, newest_version);
  if (!path) return std::unexpected(std::move(path.error()));
  // Unlike rendered_path, a hash rendered in no version is an error here.
  if (!*path)
    return std::unexpected(
        fmt::format("viz '{}': There exist no version of the requested visualization", viz_type_to_string(kind)));
  return std::move(**path);
}

std::optional<fs::path> viz_input_filepath(VizType kind, const std::optional<fs::path>& main_binary) {
  switch (kind) {
    case VizType::Treemap:
      if (!main_binary) return std::nullopt;
      // Only the file name is kept, so a main binary "bin/app" is keyed by "app.debug" at the top
      // level.
      return fs::path(main_binary->filename().string() + ".debug");
    // Dependencies never depend on the main binary, so this kind has an input even when there is
    // none.
    case VizType::Dependencies: return fs::path("opam-switch");
  }
  std::unreachable();
}

}  // namespace viz
