#pragma once
// The visualisation cache: one directory per kind and renderer version,
// holding one pre-rendered HTML file per input hash. Shared by the server's
// lookup and the administration tool's cache checks.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace viz {

enum class VizType { Treemap, Dependencies };

std::string_view viz_type_to_string(VizType kind);  // "treemap" / "dependencies"

// <cachedir>/<kind>_<version>
std::filesystem::path viz_dir(const std::filesystem::path& cachedir, VizType kind, int version);
// <cachedir>/<kind>_<version>/<input_hash>.html
std::filesystem::path viz_path(const std::filesystem::path& cachedir, VizType kind, int version,
                               std::string_view input_hash);

// The integer reader for version numbers: optional sign, decimal digits or
// 0x/0o/0b prefixed ones, "_" allowed after the first digit; none when the
// text is no integer or does not fit.
std::optional<int> parse_version(std::string_view text);

// The kind and version a cache directory's name "<kind>_<version>" writes;
// none for any other name.
struct KindVersion {
  VizType kind;
  int version;
};
std::optional<KindVersion> kind_version_of_dirname(std::string_view name);

// Whether `path`, relative to the cache directory, is a file of the cache's
// own: <kind>_<version>/<input sha256 in lower-case hex>.html, or the .done
// of a version directory that batch-viz.sh completed.
bool is_cache_file(const std::filesystem::path& path);

// The newest version among the directories <kind>_<n> of the cache. Entries
// that cannot be typed and names with an unreadable number are logged as
// warnings and ignored.
std::expected<int, std::string> get_viz_version_from_dirs(const std::filesystem::path& cachedir, VizType kind);

// The file of the newest version, from `newest_version` down to 1, that holds
// the visualisation of `input_hash`.
std::expected<std::filesystem::path, std::string> choose_versioned_viz_path(const std::filesystem::path& cachedir,
                                                                            VizType kind, std::string_view input_hash,
                                                                            int newest_version);

// As the two above, for the server, which answers a visualisation that was
// never rendered (no cache directory, no version directory of the kind, no
// file for the input in any version) as a normal absence: none then, and an
// error only when the cache cannot be read.
std::expected<std::optional<int>, std::string> rendered_version(const std::filesystem::path& cachedir, VizType kind);
std::expected<std::optional<std::filesystem::path>, std::string> rendered_path(const std::filesystem::path& cachedir,
                                                                              VizType kind,
                                                                              std::string_view input_hash,
                                                                              int newest_version);

// The path of the build artifact whose contents key the visualisation: the
// main binary's file name plus ".debug", at the top level, for the treemap;
// "opam-switch" for the dependencies. None for a treemap without main binary.
std::optional<std::filesystem::path> viz_input_filepath(VizType kind,
                                                        const std::optional<std::filesystem::path>& main_binary);

}  // namespace viz
