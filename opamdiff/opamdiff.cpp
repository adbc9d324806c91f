/*
 * Compares two opam switch exports and renders the result as text or JSON. compare_texts parses
 * both exports and returns only notes when either is absent or unreadable. Otherwise compare
 * gathers each side's installed packages, the packages whose opam files differ, version changes,
 * the packages found on one side only, and the duniverse directories from the root package's
 * x-opam-monorepo-duniverse-dirs field. Each differing opam file is written to a temporary file
 * and compared by running diff -u. The pp_ functions and compare_to_json format a Comparison.
 */
#include "opamdiff/opamdiff.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/log/log.hpp"
#include "platform/opam/equal.hpp"
#include "platform/opam/fields.hpp"
#include "platform/opam/printer.hpp"
#include "platform/process/process.hpp"
#include "platform/base/try.hpp"

namespace opamdiff {

using opam::Package;
using opam::PackageSet;

namespace {

// Packages in the set's order, separated by ", "; an empty set gives an empty string.
std::string join(const PackageSet& set) {
  std::string out;
  for (const auto& p : set) {
    if (!out.empty()) out += ", ";
    out += opam::to_string(p);
  }
  return out;
}

// --- duniverse field ---------------------------------------------------

std::expected<std::string, std::string> string_of(const opam::Value& v, std::string_view what) {
  // Only a String value is accepted; `what` names the expected item in the error text.
  if (const auto* s = opam::as<opam::String>(v)) return s->value;
  return std::unexpected(fmt::format("couldn't find a string {}", what));
}

std::expected<std::vector<opam::Checksum>, std::string> hashes_of(const opam::Value& v) {
  const auto* list = opam::as<opam::List>(v);
  if (!list) return std::unexpected("couldn't decode hashes");
  std::vector<opam::Checksum> out;
  for (const auto& element : list->items) {
    // The first element that is not a string, or not a checksum that parses, fails the whole list.
    auto text = VK_TRY(string_of(element, "hash"));
    auto checksum = opam::parse_checksum(text);
    if (!checksum) return std::unexpected("couldn't decode opam hash in " + text);
    out.push_back(std::move(*checksum));
  }
  return out;
}

// One `[URL DIR]` or `[URL DIR [HASHES]]` item.
std::expected<std::pair<std::string, DuniverseEntry>, std::string> duniverse_item(const opam::Value& v) {
  const auto* list = opam::as<opam::List>(v);
  // Two items give an entry without hashes; a non-list, or a list of one or of four or more items,
  // is refused.
  if (!list || list->items.size() < 2 || list->items.size() > 3)
    return std::unexpected("expected a list of URL, DIR, [HASHES]");
  auto url = VK_TRY(string_of(list->items[0], "url"));
  auto dir = VK_TRY(string_of(list->items[1], "directory"));
  std::vector<opam::Checksum> hashes;
  if (list->items.size() == 3) {
    auto parsed = VK_TRY(hashes_of(list->items[2]));
    hashes = std::move(parsed);
  }
  return std::pair{std::move(dir), DuniverseEntry{std::move(url), std::move(hashes)}};
}

// --- duniverse comparison ----------------------------------------------

const opam::Checksum* find_kind(const std::vector<opam::Checksum>& hashes, opam::HashKind kind) {
  // The first checksum of the kind, or null; a later one of the same kind is never looked at.
  auto it = std::ranges::find(hashes, kind, &opam::Checksum::kind);
  return it == hashes.end() ? nullptr : &*it;
}

bool all_found(const std::vector<opam::Checksum>& a, const std::vector<opam::Checksum>& b) {
  // True for an empty `a`; otherwise every hash of `a` needs a hash of the same kind and hex in
  // `b`.
  return std::ranges::all_of(a, [&](const opam::Checksum& h) {
    const auto* other = find_kind(b, h.kind);
    return other && other->hex == h.hex;
  });
}

bool equal_hashes(const std::vector<opam::Checksum>& a, const std::vector<opam::Checksum>& b) {
  // Both lists must be non-empty and match kind for kind both ways. Example: {sha256 A} against
  // {sha256 A, md5 B} is unequal, because md5 is missing on the left. Two empty lists are unequal
  // here and are handled by the URL check in duniverse_diff.
  return !a.empty() && !b.empty() && all_found(a, b) && all_found(b, a);
}

// Right-only kinds first, then the left-side differences, each part in
// reverse order of its list.
std::vector<HashDiff> hash_diffs(const std::vector<opam::Checksum>& left, const std::vector<opam::Checksum>& right) {
  std::vector<HashDiff> from_left;
  for (const auto& h : left) {
    const auto* other = find_kind(right, h.kind);
    if (!other)
      from_left.push_back({h.kind, h.hex, std::nullopt});
    else if (other->hex != h.hex)
      from_left.push_back({h.kind, h.hex, other->hex});
  }
  std::vector<HashDiff> out;
  for (const auto& h : right)
    if (!find_kind(left, h.kind)) out.push_back({h.kind, std::nullopt, h.hex});
  // Example: left [sha256 A, md5 B] and right [sha256 C, sha512 D] give sha512 NONE->D, then md5
  // B->NONE, then sha256 A->C.
  std::ranges::reverse(out);
  out.insert(out.end(), from_left.rbegin(), from_left.rend());
  return out;
}

// --- opam file diff ----------------------------------------------------

// A file from mkstemp (mode 0600), removed when this goes out of scope.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  // The moved-from object is left with an empty path, so only the new owner unlinks the file.
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return dir && *dir ? dir : "/tmp";
}

std::string sys_error(std::string_view what, std::string_view path) {
  // Reads errno, so it must be called before anything else can change it.
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

std::expected<TempFile, std::string> write_temp(std::string_view prefix, std::string_view contents) {
  const std::string pattern = fmt::format("{}/{}XXXXXX", temp_dir(), prefix);
  std::string name = pattern;
  // mkstemp replaces the six X's of `name` in place and creates the file; the pattern is kept for
  // the error text.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(sys_error("creating", pattern));
  // From here the TempFile owns the path, so every error return below unlinks the file.
  TempFile file(name);
  while (!contents.empty()) {
    // write may take only part of the buffer; the loop advances past what was written and retries
    // after EINTR.
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which could change errno.
      std::string error = sys_error("writing", name);
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close also fails the call, even when write took every byte.
  if (::close(fd) != 0) return std::unexpected(sys_error("closing", name));
  return file;
}

// Both sides go through canonical_order before printing, so diff sees left and right in the same
// field order.
std::string print_opam(const opam::File& file) { return opam::print_file(opam::canonical_order(file)); }

// The text of `diff -u` (trimmed). Status 1 (the files differ) is the normal
// case; any status above it means diff itself failed and its output cannot
// be trusted, so it is an error rather than an empty diff.
std::expected<std::string, std::string> run_diff(const Package& pkg, const opam::File& left,
                                                 const opam::File& right) {
  auto left_file = VK_TRY(write_temp("opaml_", print_opam(left)));
  auto right_file = VK_TRY(write_temp("opamr_", print_opam(right)));
  // The labels make the diff headers read left/<name>/opam and right/<name>/opam instead of the
  // temporary paths.
  auto outcome = VK_TRY(process::run({"diff", "-u", "--label", fmt::format("left/{}/opam", pkg.name), "--label",
                               fmt::format("right/{}/opam", pkg.name), left_file.path(), right_file.path()}));
  const auto* exited = std::get_if<process::Exited>(&outcome.status);
  // A process that did not exit normally is an error as well.
  if (!exited || exited->code > 1) return std::unexpected("diff " + process::describe(outcome.status));
  return opam::trim(outcome.out);
}

// --- JSON --------------------------------------------------------------

nlohmann::ordered_json packages_json(const PackageSet& set) {
  auto out = nlohmann::ordered_json::array();
  // Written in reverse of the set's order, each package as an object with its name and version.
  for (auto it = set.rbegin(); it != set.rend(); ++it) out.push_back({{"name", it->name}, {"version", it->version}});
  return out;
}

nlohmann::ordered_json dirs_json(const std::vector<DuniverseDir>& dirs) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : dirs) out.push_back({{"name", d.dir}, {"value", d.url}});
  return out;
}

nlohmann::ordered_json duniverse_json(const std::expected<DuniverseDiff, std::string>& duniverse) {
  // When either side's duniverse could not be read, the field is the error text as a JSON string.
  if (!duniverse) return duniverse.error();
  auto detailed = nlohmann::ordered_json::array();
  // Only the name of each changed directory is written; its URLs and hash differences are not.
  for (const auto& c : duniverse->changed) detailed.push_back({{"name", c.dir}});
  return {{"left", dirs_json(duniverse->only_left)},
          {"right", dirs_json(duniverse->only_right)},
          {"detailed_diff", std::move(detailed)}};
}

}  // namespace

Installed packages(const opam::SwitchExport& sw) {
  // The installed set is passed on unchanged; the checks below only add notes on what is and is
  // not compared.
  Installed out{sw.installed, {}};
  PackageSet compiler_missing;
  std::ranges::copy_if(sw.compiler, std::inserter(compiler_missing, compiler_missing.end()),
                       [&](const Package& p) { return !sw.installed.contains(p); });
  // When every compiler package is installed, they stay in the comparison and a note says so. An
  // empty compiler list gives neither note.
  if (!sw.compiler.empty() && compiler_missing.empty())
    out.notes.push_back("opam switch export names compiler packages " + join(sw.compiler) +
                        ": they are compared as installed packages, as which it lists them too");
  if (!compiler_missing.empty())
    out.notes.push_back("opam switch export has compiler packages that are not installed: " +
                        join(compiler_missing) + "; they are not compared");
  if (!sw.pinned.empty())
    out.notes.push_back("opam switch export has pinned packages: " + join(sw.pinned) +
                        "; their versions and opam files are compared, but what they are pinned to is not "
                        "recorded in the export");
  PackageSet missing;
  std::ranges::copy_if(sw.roots, std::inserter(missing, missing.end()),
                       [&](const Package& root) { return !sw.installed.contains(root); });
  if (!missing.empty())
    out.notes.push_back("opam switch export has roots that are not installed: " + join(missing) +
                        "; they are not compared");
  return out;
}

Comparison compare(const opam::SwitchExport& left, const opam::SwitchExport& right) {
  Installed installed_left = packages(left);
  Installed installed_right = packages(right);
  const PackageSet& pkgs_left = installed_left.packages;
  const PackageSet& pkgs_right = installed_right.packages;

  // Same package on both sides, definitions not effectively equal. A
  // definition missing on either side counts as no change.
  struct Changed {
    const Package* pkg;
    const opam::File* left;
    const opam::File* right;
  };
  std::vector<Changed> changed;
  for (const auto& p : pkgs_left) {
    if (!pkgs_right.contains(p)) continue;
    const auto* def_left = opam::definition(left, p.name);
    const auto* def_right = opam::definition(right, p.name);
    if (def_left && def_right && !opam::effectively_equal(*def_left, *def_right))
      changed.push_back({&p, def_left, def_right});
  }

  Comparison out;
  // Each note gets the prefix "The left " or "The right ", with the left side's notes first.
  for (auto [side, installed] : {std::pair{"The left ", &installed_left}, std::pair{"The right ", &installed_right}})
    for (const auto& note : installed->notes) out.notes.push_back(side + note);
  // The diffs are added in reverse of the left set's order, each produced by running diff on the
  // two files.
  for (auto it = changed.rbegin(); it != changed.rend(); ++it)
    out.opam_diffs.push_back(detailed_opam_diff(*it->pkg, *it->left, *it->right));

  for (const auto& p : pkgs_left) {
    // Looked up by name, so the same package at two versions is found; versions that
    // compare_versions finds equal add nothing.
    auto other = pkgs_right.find(opam::NameKey{p.name});
    if (other != pkgs_right.end() && opam::compare_versions(p.version, other->version) != 0)
      out.version_diffs.push_back({p.name, p.version, other->version});
  }

  // By name: a version change is reported once, above.
  auto only_in = [](const PackageSet& from, const PackageSet& other) {
    PackageSet only;
    std::ranges::copy_if(from, std::inserter(only, only.end()),
                         [&](const Package& p) { return !opam::contains_name(other, p.name); });
    return only;
  };
  out.only_left = only_in(pkgs_left, pkgs_right);
  out.only_right = only_in(pkgs_right, pkgs_left);

  auto dun_left = duniverse(left);
  auto dun_right = duniverse(right);
  // When both sides fail, only the left side's error is kept.
  if (!dun_left)
    out.duniverse = std::unexpected(dun_left.error());
  else if (!dun_right)
    out.duniverse = std::unexpected(dun_right.error());
  else
    out.duniverse = duniverse_diff(*dun_left, *dun_right);
  return out;
}

Comparison compare_texts(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  // Nothing is compared unless both exports can be read; every side that
  // cannot says why.
  std::vector<std::string> notes;
  std::optional<opam::SwitchExport> parsed[2];
  const std::optional<std::string>* texts[2] = {&left, &right};
  const char* sides[2] = {"left", "right"};
  // Both sides are checked before returning, so a missing left side and an unreadable right side
  // give two notes.
  for (int i = 0; i < 2; ++i) {
    if (!*texts[i]) {
      notes.push_back(fmt::format("The {} build has no opam-switch: opam packages are not compared", sides[i]));
      continue;
    }
    auto sw = opam::parse_switch_export(**texts[i]);
    if (sw)
      parsed[i] = std::move(*sw);
    else
      notes.push_back(fmt::format("The {} build's opam-switch cannot be read ({}): opam packages are not compared",
                                  sides[i], sw.error()));
  }
  // The duniverse part is an empty diff rather than an error, so only the notes explain why
  // nothing was compared.
  if (!notes.empty()) return Comparison{.duniverse = DuniverseDiff{}, .notes = std::move(notes)};
  return compare(*parsed[0], *parsed[1]);
}

std::expected<std::optional<DuniverseMap>, std::string> duniverse(const opam::SwitchExport& sw) {
  // Example: an export with no roots, or with two, is refused; the single root names the package
  // whose opam file holds the field.
  if (sw.roots.size() != 1) return std::unexpected("not a single root package found in opam switch export");
  const opam::File* root = opam::definition(sw, sw.roots.begin()->name);
  if (!root) return std::unexpected("opam switch export doesn't contain the main package");
  const opam::Value* field = opam::extension(*root, "x-opam-monorepo-duniverse-dirs");
  // A root without the field gives an empty optional, not an error; duniverse_diff then treats
  // that side as having no directories.
  if (!field) return std::optional<DuniverseMap>{};
  const auto* list = opam::as<opam::List>(*field);
  if (!list) return std::unexpected("expected a list or a nested list");
  DuniverseMap out;
  for (const auto& item : list->items) {
    auto entry = VK_TRY(duniverse_item(item));
    // When a directory appears twice, the later item replaces the earlier one.
    out.insert_or_assign(std::move(entry.first), std::move(entry.second));
  }
  return std::optional<DuniverseMap>{std::move(out)};
}

DuniverseDiff duniverse_diff(const std::optional<DuniverseMap>& left, const std::optional<DuniverseMap>& right) {
  static const DuniverseMap empty;
  // An absent map counts as empty, so every directory on the other side is reported as found only
  // there.
  const DuniverseMap& l = left ? *left : empty;
  const DuniverseMap& r = right ? *right : empty;
  DuniverseDiff out;
  for (const auto& [dir, entry] : l) {
    auto other = r.find(dir);
    if (other == r.end()) {
      out.only_left.push_back({dir, entry.url});
      continue;
    }
    const DuniverseEntry& re = other->second;
    // Matching hashes mean no change even when the URLs differ. Example: both sides have sha256 A,
    // with URLs u and v, and nothing is reported.
    if (equal_hashes(entry.hashes, re.hashes)) continue;
    // Without hashes on either side, only the URL decides; when just one side has hashes, the
    // entry is always reported as changed.
    if (entry.hashes.empty() && re.hashes.empty() && entry.url == re.url) continue;
    // right_url is set only when it differs from the left URL, so the printed form shows an arrow
    // only for a URL change.
    out.changed.push_back({dir, entry.url, entry.url != re.url ? std::optional(re.url) : std::nullopt,
                           hash_diffs(entry.hashes, re.hashes)});
  }
  for (const auto& [dir, entry] : r)
    if (!l.contains(dir)) out.only_right.push_back({dir, entry.url});
  return out;
}

OpamDiff detailed_opam_diff(const Package& pkg, const opam::File& left, const opam::File& right) {
  OpamDiff out{pkg, opam::effectively_equal(left, right), {}};
  std::expected<std::string, std::string> diff;
  // Exceptions from the temporary files or from running diff become error text here, so the
  // function still returns a result for this package.
  try {
    diff = run_diff(pkg, left, right);
  } catch (const std::exception& e) {
    diff = std::unexpected(fmt::format("exception {}", e.what()));
  }
  if (diff) {
    out.diff = std::move(*diff);
  } else {
    logging::err(logging::default_source(), "Error {} while running diff on opam files", diff.error());
    // The real error goes only to the log; the result carries this fixed text as its diff.
    out.diff = "Error comparing opam files";
  }
  return out;
}

std::string pp_opampackage(const Package& pkg) { return opam::to_string(pkg); }

std::string pp_version_diff(const VersionDiff& diff) {
  // Example: name foo with versions 1.0 and 1.1 gives "foo.1.0->1.1".
  return fmt::format("{}.{}->{}", diff.name, diff.version_left, diff.version_right);
}

std::string pp_opam_diff(const OpamDiff& diff) {
  return pp_opampackage(diff.pkg) + (diff.effectively_equal ? " (effectively equal)" : "");
}

std::string pp_duniverse_dir(const DuniverseDir& dir) { return fmt::format("{} ({})", dir.dir, dir.url); }

std::string pp_hash_diff(const HashDiff& diff) {
  // A side that lacks the kind prints as NONE.
  return fmt::format("{} {}->{}", opam::kind_name(diff.kind), diff.left.value_or("NONE"),
                     diff.right.value_or("NONE"));
}

std::string pp_duniverse_diff(const DuniverseChange& change) {
  std::string hashes;
  for (const auto& h : change.hashes) {
    if (!hashes.empty()) hashes += ", ";
    hashes += pp_hash_diff(h);
  }
  // The form is dir (left_url->right_url) followed by the hashes, the arrow part only when the URL
  // changed; the hashes are comma-separated.
  return fmt::format("{} ({}{}) {}", change.dir, change.left_url, change.right_url ? "->" + *change.right_url : "",
                     hashes);
}

// The comparison's notes are not part of this JSON; duniverse_diff holds either the three lists or
// an error string.
nlohmann::ordered_json compare_to_json(const Comparison& comparison) {
  auto opam_diff = nlohmann::ordered_json::array();
  for (const auto& d : comparison.opam_diffs)
    opam_diff.push_back(
        {{"package_version", pp_opampackage(d.pkg)}, {"effectively_equal", d.effectively_equal}, {"diff", d.diff}});
  auto version_diff = nlohmann::ordered_json::array();
  for (const auto& v : comparison.version_diffs)
    version_diff.push_back({{"name", v.name}, {"version_left", v.version_left}, {"version_right", v.version_right}});
  return {{"opam_diff", std::move(opam_diff)},
          {"version_diff", std::move(version_diff)},
          {"only_in_left", packages_json(comparison.only_left)},
          {"only_in_right", packages_json(comparison.only_right)},
          {"duniverse_diff", duniverse_json(comparison.duniverse)}};
}

}  // namespace opamdiff
