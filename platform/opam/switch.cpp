/*
 * Reads a switch export into a SwitchExport and writes one back out. Parsing checks the top-level
 * format version first, then walks the items in order. Known fields are decoded by read_field,
 * while unknown, repeated or undecodable fields and stray sections only add warnings. Each
 * `package` section is validated and stored by name. to_file rebuilds an item tree from the struct
 * in opam's field order, and print_switch_export hands that tree to the printer.
 */
#include "platform/opam/switch.hpp"

#include <fmt/core.h>

#include <optional>
#include <set>

#include "platform/base/quote.hpp"
#include "platform/opam/fields.hpp"
#include "platform/opam/parser.hpp"
#include "platform/opam/printer.hpp"
#include "platform/base/try.hpp"

namespace opam {

namespace {

// Whether the first `opam-version` field of the items announces a format
// no newer than `newest`.
bool supported(const Items& items, std::pair<int, int> newest) {
  auto text = string_field(items, "opam-version");
  auto announced = text ? format_version(*text) : std::nullopt;
  return announced && *announced <= newest;
}

std::string unsupported(std::pair<int, int> newest) {
  return fmt::format("unsupported or missing file format version; should be {}.{} or older",
                     newest.first, newest.second);
}

// A list of package strings into a set. The `pinned` list may leave out the
// brackets around a single element, and its elements may carry an option,
// whose contents are obsolete and ignored.
std::expected<PackageSet, std::string> package_set(const Value& v, bool pinned) {
  const Values* items = nullptr;
  Values single;
  if (const auto* list = as<List>(v)) {
    items = &list->items;
  } else if (pinned) {
    single.push_back(v);
    items = &single;
  } else {
    return std::unexpected("expected a list of package strings");
  }
  PackageSet out;
  for (const auto& element : *items) {
    const Value* head = &element;
    // An option is unwrapped only in `pinned`; in the other lists an option element fails as not
    // being a string.
    if (const auto* o = as<Option>(element); o && pinned) head = &*o->value;
    const auto* s = as<String>(*head);
    auto package = s ? parse_package(s->value) : std::nullopt;
    if (!package) return std::unexpected("invalid package " + print_value(element));
    // A package equal under compare_packages to one already held is not inserted, so of `a.1` and
    // `a.01` the first one read is kept.
    out.insert(std::move(*package));
  }
  return out;
}

std::expected<std::map<Checksum, std::string>, std::string> extra_files(const Value& v) {
  const std::string shape = "expected [checksum contents] pairs";
  Value pairs = with_depth(v, 2);
  const auto* list = as<List>(pairs);
  if (!list) return std::unexpected(shape);
  std::map<Checksum, std::string> out;
  for (const auto& element : list->items) {
    const auto* pair = as<List>(element);
    // Each element must be a list of exactly two strings; anything else fails the whole field with
    // the same shape message.
    const auto* sum = pair && pair->items.size() == 2 ? as<String>(pair->items[0]) : nullptr;
    const auto* contents = sum ? as<String>(pair->items[1]) : nullptr;
    if (!contents) return std::unexpected(shape);
    auto checksum = VK_TRY(parse_checksum(sum->value));
    // A checksum given twice keeps the contents of its last pair.
    out.insert_or_assign(std::move(checksum), contents->value);
  }
  return out;
}

// Reads one known top-level field into the export.
std::expected<void, std::string> read_field(SwitchExport& sw, const Variable& var) {
  auto into = [&](PackageSet& target, bool pinned) -> std::expected<void, std::string> {
    auto set = VK_TRY(package_set(var.value, pinned));
    target = std::move(set);
    return {};
  };
  if (var.name == "compiler") return into(sw.compiler, false);
  if (var.name == "roots") return into(sw.roots, false);
  if (var.name == "installed") return into(sw.installed, false);
  if (var.name == "pinned") return into(sw.pinned, true);
  if (var.name == "extra-files") {
    auto files = VK_TRY(extra_files(var.value));
    sw.extra_files = std::move(files);
    return {};
  }
  // opam-version, already checked
  return {};
}

bool known_field(std::string_view name) {
  for (std::string_view known : {"opam-version", "compiler", "roots", "installed", "pinned", "extra-files"}) {
    if (name == known) return true;
  }
  return false;
}

std::expected<void, std::string> read_package(SwitchExport& sw, Section& s) {
  // Dereferenced without a check: the caller only passes sections that have a label.
  const std::string& label = *s.label;
  if (!is_valid_name(label)) return std::unexpected("invalid package name " + base::quoted(label));
  // Package definitions inside an export are held to format 2.0 or older, while the export itself
  // may announce 2.1.
  constexpr std::pair kNewest{2, 0};
  if (!supported(s.items, kNewest)) {
    return std::unexpected(fmt::format("package {}: {}", base::quoted(label), unsupported(kNewest)));
  }
  // The items are moved out, which is why the section is taken by non-const reference; a later
  // section with the same name replaces the earlier one.
  sw.packages.insert_or_assign(label, File{std::move(s.items)});
  return {};
}

}  // namespace

std::expected<SwitchExport, std::string> parse_switch_export(std::string_view text) {
  auto file = parse(text);
  if (!file) return std::unexpected(to_string(file.error()));
  constexpr std::pair kNewest{2, 1};
  // Checked before anything is read, so a too-new or missing version fails the whole file instead
  // of becoming a warning.
  if (!supported(file->items, kNewest)) return std::unexpected(unsupported(kNewest));

  SwitchExport sw;
  sw.opam_version = *string_field(file->items, "opam-version");
  std::set<std::string> seen;
  for (auto& item : file->items) {
    if (const auto* var = as_variable(item)) {
      if (!known_field(var->name)) {
        sw.warnings.push_back("Invalid field " + var->name);
      } else if (!seen.insert(var->name).second) {
        sw.warnings.push_back("Duplicate field " + var->name);
      } else if (auto read = read_field(sw, *var); !read) {
        sw.warnings.push_back(fmt::format("Invalid field {}: {}", var->name, read.error()));
      }
      continue;
    }
    auto& s = std::get<Section>(item.node);
    if (s.kind != "package" || !s.label) {
      sw.warnings.push_back("Invalid section " + s.kind);
    } else if (auto read = read_package(sw, s); !read) {
      // Unlike field problems, a bad package section aborts the whole parse.
      return std::unexpected(read.error());
    }
  }
  return sw;
}

const File* definition(const SwitchExport& sw, std::string_view name) {
  auto it = sw.packages.find(name);
  return it == sw.packages.end() ? nullptr : &it->second;
}

File to_file(const SwitchExport& sw) {
  File out;
  auto add = [&](std::string name, Value value) {
    out.items.push_back(Item{Variable{std::move(name), std::move(value)}});
  };
  auto strings = [](const PackageSet& set) {
    List list;
    for (const auto& p : set) list.items.push_back(Value{String{to_string(p)}});
    return list;
  };
  // A file of format 2.1 or later must begin with its opam-version (the
  // parser refuses it anywhere else); older exports keep opam's order.
  const auto announced = format_version(sw.opam_version);
  // E.g. "2.1" gives (2,1) and is written first; "2.0" gives (2,0) and is written after
  // extra-files, as is a version that cannot be read.
  const bool version_first = announced && *announced >= std::pair{2, 1};
  if (version_first) add("opam-version", Value{String{sw.opam_version}});
  if (!sw.extra_files.empty()) {
    List pairs;
    for (const auto& [sum, contents] : sw.extra_files) {
      pairs.items.push_back(Value{List{{Value{String{to_string(sum)}}, Value{String{contents}}}}});
    }
    // A single pair is written without the enclosing list; two or more become a list of pairs in
    // the map's key order.
    add("extra-files", pairs.items.size() == 1 ? pairs.items.front() : Value{std::move(pairs)});
  }
  if (!version_first) add("opam-version", Value{String{sw.opam_version}});
  if (!sw.compiler.empty()) add("compiler", Value{strings(sw.compiler)});
  if (!sw.roots.empty()) add("roots", Value{strings(sw.roots)});
  if (!sw.installed.empty()) add("installed", Value{strings(sw.installed)});
  if (!sw.pinned.empty()) {
    List pinned = strings(sw.pinned);
    // A single pinned package is written bare, the form package_set accepts for `pinned` only.
    add("pinned", pinned.items.size() == 1 ? pinned.items.front() : Value{std::move(pinned)});
  }
  for (const auto& [name, definition] : sw.packages) {
    // Sections follow the map's NameLess order and copy each definition's items, since sw is
    // const.
    out.items.push_back(Item{Section{"package", name, definition.items}});
  }
  return out;
}

std::string print_switch_export(const SwitchExport& sw) { return print_file(to_file(sw)); }

}  // namespace opam
