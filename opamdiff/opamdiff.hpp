#pragma once
// Comparison of the opam switch exports of two builds: packages removed,
// installed and changed in version, changed package definitions with a
// unified diff, and the source directories of a monorepo build (duniverse).
// "Left" is the first build, "right" the second.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/opam/checksum.hpp"
#include "platform/opam/switch.hpp"
#include "platform/opam/syntax.hpp"
#include "platform/opam/version.hpp"

namespace opamdiff {

struct VersionDiff {
  std::string name;
  std::string version_left;
  std::string version_right;
  friend bool operator==(const VersionDiff&, const VersionDiff&) = default;
};

struct OpamDiff {
  opam::Package pkg;
  bool effectively_equal = false;
  std::string diff;  // unified diff of the two opam files
  friend bool operator==(const OpamDiff&, const OpamDiff&) = default;
};

struct DuniverseEntry {
  std::string url;
  std::vector<opam::Checksum> hashes;  // as written
  friend bool operator==(const DuniverseEntry&, const DuniverseEntry&) = default;
};
// By directory name.
using DuniverseMap = std::map<std::string, DuniverseEntry>;

struct DuniverseDir {
  std::string dir;
  std::string url;
  friend bool operator==(const DuniverseDir&, const DuniverseDir&) = default;
};

struct HashDiff {
  opam::HashKind kind;
  std::optional<std::string> left;
  std::optional<std::string> right;
  friend bool operator==(const HashDiff&, const HashDiff&) = default;
};

struct DuniverseChange {
  std::string dir;
  std::string left_url;
  std::optional<std::string> right_url;  // none when equal to the left one
  std::vector<HashDiff> hashes;
  friend bool operator==(const DuniverseChange&, const DuniverseChange&) = default;
};

// Each list ascends by directory.
struct DuniverseDiff {
  std::vector<DuniverseDir> only_left;
  std::vector<DuniverseDir> only_right;
  std::vector<DuniverseChange> changed;
  friend bool operator==(const DuniverseDiff&, const DuniverseDiff&) = default;
};

struct Comparison {
  std::vector<OpamDiff> opam_diffs;         // descending by package
  std::vector<VersionDiff> version_diffs;   // ascending by package
  opam::PackageSet only_left;
  opam::PackageSet only_right;
  // A duniverse field that cannot be read does not stop the comparison.
  std::expected<DuniverseDiff, std::string> duniverse;
  // What the comparison could not take into account, and why: one sentence
  // each, left side first.
  std::vector<std::string> notes;
  friend bool operator==(const Comparison&, const Comparison&) = default;
};

// The installed packages, which the comparison compares, and notes on the
// parts of the export it cannot compare. Compiler packages are compared when
// they are installed too (as opam writes them); pinned packages by version
// and definition, as the export does not record what they are pinned to;
// roots that are not installed not at all.
struct Installed {
  opam::PackageSet packages;
  std::vector<std::string> notes;  // each starting "opam switch export …"
  friend bool operator==(const Installed&, const Installed&) = default;
};
Installed packages(const opam::SwitchExport& sw);

// Always compares; the notes of `packages` start with "The left " or "The right ".
Comparison compare(const opam::SwitchExport& left, const opam::SwitchExport& right);

// The two texts of the builds' `opam-switch` files, none when a build has
// none. A missing or unreadable export leaves the opam packages uncompared,
// with a note saying so.
Comparison compare_texts(const std::optional<std::string>& left, const std::optional<std::string>& right);

// The directories of the root package's `x-opam-monorepo-duniverse-dirs`;
// none when the field is absent.
std::expected<std::optional<DuniverseMap>, std::string> duniverse(const opam::SwitchExport& sw);

// An absent map counts as empty.
DuniverseDiff duniverse_diff(const std::optional<DuniverseMap>& left, const std::optional<DuniverseMap>& right);

// Runs `diff -u` on the two files as printed. A failure, diff exiting above 1
// included, is logged and gives the diff text "Error comparing opam files".
OpamDiff detailed_opam_diff(const opam::Package& pkg, const opam::File& left, const opam::File& right);

std::string pp_opampackage(const opam::Package& pkg);      // "name.version"
std::string pp_version_diff(const VersionDiff& diff);      // "name.left->right"
std::string pp_opam_diff(const OpamDiff& diff);            // "name.version[ (effectively equal)]"
std::string pp_duniverse_dir(const DuniverseDir& dir);     // "dir (url)"
std::string pp_hash_diff(const HashDiff& diff);            // "sha256 left->NONE"
std::string pp_duniverse_diff(const DuniverseChange& change);  // "dir (url[->url]) hash, hash"

nlohmann::ordered_json compare_to_json(const Comparison& comparison);

}  // namespace opamdiff
