#pragma once
// The comparison of two builds as a page and as JSON. "Left" is the first
// build of the request, "right" the second.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/representation.hpp"
#include "model/compare.hpp"
#include "opamdiff/opamdiff.hpp"
#include "platform/html/html.hpp"
#include "views/layout.hpp"

namespace views {

// What the page says in place of its table of contents when the two builds
// differ in nothing.
inline constexpr std::string_view no_differences =
    "No differences in the build environment, the system packages or the opam packages.";

// What heads a comparison besides the two builds: the digests of their main
// binaries and what could not be compared.
struct Overview {
  std::optional<std::string> sha256_left, sha256_right;  // raw; none without a main binary
  std::vector<std::string> notes;                       // one sentence each
};

// Whether the main binaries are the same, none unless both builds have one.
std::optional<bool> same_main_binary(const Overview& overview);

// Headings, the link to the reverse comparison, the main binaries' digests and
// whether they differ, the notes on what could not be compared, the link to the diffoscope
// report of the main binaries when there is one, a table of contents and one
// section per non-empty difference.
html::Node compare_builds(std::string_view job_left, std::string_view job_right,
                          const representation::build& build_left, const representation::build& build_right,
                          const model::KeyValueDiff& env_diff, const model::KeyValueDiff& pkg_diff,
                          const opamdiff::Comparison& opam_diff, const Overview& overview = {},
                          const std::optional<std::string>& diffoscope_report = std::nullopt,
                          const Site* site = nullptr);

// What the diffoscope route shows in place of a report: a heading and one
// paragraph.
html::Node diffoscope_status(std::string_view heading, std::string_view message);

// The sizes are those of the builds' main binaries, none without one.
nlohmann::ordered_json compare_builds_json(std::string_view job_left, std::string_view job_right,
                                           const representation::build& build_left,
                                           const representation::build& build_right,
                                           std::optional<std::int64_t> main_binary_size_left,
                                           std::optional<std::int64_t> main_binary_size_right,
                                           const model::KeyValueDiff& env_diff, const model::KeyValueDiff& pkg_diff,
                                           const opamdiff::Comparison& opam_diff, const Overview& overview = {});

// {"left_packages": [{"name", "version"}...], "right_packages": [...],
//  "different_versions": [{"name", "version_left", "version_right"}...]}
nlohmann::ordered_json diff_map_to_json(const model::KeyValueDiff& diff);

// Section contents: a `code` block with one line per item (sets ascending),
// and for opam files a heading, the diff and a line break per package.
html::Node key_values(const std::vector<model::KeyValue>& entries);            // "key value"
html::Node key_value_changes(const std::vector<model::KeyValueChange>& changes);  // "key left->right"
html::Node packages(const opam::PackageSet& set);
html::Node package_diffs(const std::vector<opamdiff::VersionDiff>& diffs);
html::Node duniverse_dirs(const std::vector<opamdiff::DuniverseDir>& dirs);
html::Node duniverse_diffs(const std::vector<opamdiff::DuniverseChange>& changes);
html::Nodes opam_diffs(const std::vector<opamdiff::OpamDiff>& diffs);

}  // namespace views
