/*
 * Implements opam's orders on versions and package names, name and version validation, and the
 * splitting of "NAME.VERSION" strings. compare_versions splits each version at its last dash and
 * runs compare_part on the upstream parts, then on the revisions. compare_packages chains the name
 * order with the version order, and PackageSet and contains_name rest on both.
 */
#include "platform/opam/version.hpp"

#include <algorithm>

namespace opam {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int sign(int x) { return (x > 0) - (x < 0); }

// Rank of a non-digit character: `~` first, then letters, then the rest, each
// group in byte order.
int rank(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '~') return -1;
  // Letters rank at their byte value and other characters at byte plus 256, so every letter sorts
  // before every other non-digit; digits never reach here.
  if (is_letter(c)) return u;
  return u + 256;
}

// Compares one part (upstream or revision) of two versions.
int compare_part(std::string_view x, std::string_view y) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto skip_zeros = [](std::string_view s, std::size_t& k) {
    while (k < s.size() && s[k] == '0') ++k;
  };
  while (true) {
    if (i == x.size() && j == y.size()) return 0;
    if (i == x.size()) {
      skip_zeros(y, j);
      // Remaining zeros alone count as equal, so an empty revision equals "0": "1.0" and "1.0-0"
      // compare equal.
      if (j == y.size()) return 0;
      // Otherwise the longer side is greater unless its rest starts with `~`: "1.0~beta" < "1.0" <
      // "1.0.1".
      return y[j] == '~' ? 1 : -1;
    }
    if (j == y.size()) {
      skip_zeros(x, i);
      if (i == x.size()) return 0;
      return x[i] == '~' ? -1 : 1;
    }
    bool dx = is_digit(x[i]);
    bool dy = is_digit(y[j]);
    if (dx && dy) {
      skip_zeros(x, i);
      skip_zeros(y, j);
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < x.size() && is_digit(x[ei])) ++ei;
      while (ej < y.size() && is_digit(y[ej])) ++ej;
      // Runs compare by length after their leading zeros, then textually, so runs of any length
      // compare without overflow: "010" > "9".
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      if (int c = x.substr(i, ei - i).compare(y.substr(j, ej - j)); c != 0) return sign(c);
      i = ei;
      j = ej;
    } else if (dx) {
      // A digit sorts after `~` but before any other character: "1.a" > "1.1".
      return y[j] == '~' ? 1 : -1;
    } else if (dy) {
      return x[i] == '~' ? -1 : 1;
    } else {
      if (int c = rank(x[i]) - rank(y[j]); c != 0) return sign(c);
      ++i;
      ++j;
    }
  }
}

std::pair<std::string_view, std::string_view> split_revision(std::string_view v) {
  // The last dash splits: "1.0-beta-2" has upstream "1.0-beta" and revision "2".
  auto dash = v.rfind('-');
  if (dash == std::string_view::npos) return {v, {}};
  return {v.substr(0, dash), v.substr(dash + 1)};
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool only(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return is_letter(c) || is_digit(c) || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  auto [upstream_a, revision_a] = split_revision(a);
  auto [upstream_b, revision_b] = split_revision(b);
  if (int r = compare_part(upstream_a, upstream_b); r != 0) return r;
  return compare_part(revision_a, revision_b);
}

int compare_names(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    char la = lower(a[i]);
    char lb = lower(b[i]);
    if (la != lb) return static_cast<unsigned char>(la) < static_cast<unsigned char>(lb) ? -1 : 1;
    // Only the first differing byte counts: "Abd" < "abc", since 'A' and 'a' tie lower-cased and
    // 'A' is the smaller byte.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool is_valid_name(std::string_view name) {
  return !name.empty() && only(name, "-_+") && std::any_of(name.begin(), name.end(), is_letter);
}

bool is_valid_version(std::string_view version) {
  return !version.empty() && only(version, "-_+.~");
}

std::optional<Package> parse_package(std::string_view text) {
  auto dot = text.find('.');
  // Names cannot hold a dot, so the first dot is the only split: "foo.1.2" is foo at version 1.2.
  if (dot == std::string_view::npos) return std::nullopt;
  auto name = text.substr(0, dot);
  auto version = text.substr(dot + 1);
  if (!is_valid_name(name) || !is_valid_version(version)) return std::nullopt;
  return Package{std::string(name), std::string(version)};
}

std::string to_string(const Package& package) { return package.name + "." + package.version; }

int compare_packages(const Package& a, const Package& b) {
  if (int c = compare_names(a.name, b.name); c != 0) return c;
  return compare_versions(a.version, b.version);
}

bool contains_name(const PackageSet& set, std::string_view name) {
  // PackageLess orders by name first and compares a NameKey by name alone, so this finds a package
  // of that name at any version.
  return set.find(NameKey{name}) != set.end();
}

}  // namespace opam
