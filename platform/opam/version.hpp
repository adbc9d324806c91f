#pragma once
// Package names, versions and package strings, with opam's orders on them.
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace opam {

// opam's version order (Debian-like): -1, 0 or 1. Digit runs compare as
// numbers, `~` sorts before everything including the end, and the part after
// the last `-` counts only after the rest. Equal versions need not be equal text.
int compare_versions(std::string_view a, std::string_view b);

// opam's package-name order: at the first differing byte the lower-cased bytes
// decide, then the raw ones; a proper prefix comes first. Names are the same
// only when byte-identical.
int compare_names(std::string_view a, std::string_view b);

// Non-empty, only A-Z a-z 0-9 - _ +, at least one letter.
bool is_valid_name(std::string_view name);
// Non-empty, only A-Z a-z 0-9 - _ + . ~
bool is_valid_version(std::string_view version);

struct Package {
  std::string name;
  std::string version;
  // Text equality; sets use compare_packages, under which `a.1` and `a.01` are
  // the same element.
  friend bool operator==(const Package&, const Package&) = default;
};

// "NAME.VERSION", split at the first dot; nothing if either part is invalid.
std::optional<Package> parse_package(std::string_view text);
std::string to_string(const Package& package);

// By name, then by version.
int compare_packages(const Package& a, const Package& b);

// Looks packages up by name alone in a PackageSet.
struct NameKey {
  std::string_view name;
};

struct PackageLess {
  using is_transparent = void;
  bool operator()(const Package& a, const Package& b) const { return compare_packages(a, b) < 0; }
  bool operator()(const Package& a, NameKey b) const { return compare_names(a.name, b.name) < 0; }
  bool operator()(NameKey a, const Package& b) const { return compare_names(a.name, b.name) < 0; }
};
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare_names(a, b) < 0; }
};

using PackageSet = std::set<Package, PackageLess>;

// Whether the set holds a package with exactly this name.
bool contains_name(const PackageSet& set, std::string_view name);

}  // namespace opam
