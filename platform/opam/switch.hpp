#pragma once
// Switch export files: the packages of a switch and, per package name, its
// opam file. Malformed top-level fields are dropped with a warning, as opam
// does; a syntax error, a missing or too new format version, or a bad
// `package` section makes the whole file fail.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opam/checksum.hpp"
#include "platform/opam/syntax.hpp"
#include "platform/opam/version.hpp"

namespace opam {

struct SwitchExport {
  std::string opam_version;
  PackageSet compiler;
  PackageSet roots;
  PackageSet installed;
  PackageSet pinned;
  std::map<Checksum, std::string> extra_files;  // checksum -> contents in base64
  // Package definitions by name: the items of each `package "NAME" { … }`.
  std::map<std::string, File, NameLess> packages;
  std::vector<std::string> warnings;  // fields and sections that were ignored
  friend bool operator==(const SwitchExport&, const SwitchExport&) = default;
};

std::expected<SwitchExport, std::string> parse_switch_export(std::string_view text);

// The opam file of a package, if the export holds its definition.
const File* definition(const SwitchExport& sw, std::string_view name);

// As opam writes it: extra-files, opam-version, compiler, roots, installed,
// pinned (empty ones left out), then the package sections by name; an
// opam-version of 2.1 or later comes first, where the format requires it.
File to_file(const SwitchExport& sw);
std::string print_switch_export(const SwitchExport& sw);

}  // namespace opam
