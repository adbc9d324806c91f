// The opam file reader. A file that parses prints to a text that parses to
// the same tree and prints the same again, in its own order and in opam's
// canonical one; the field readers and the comparison take any tree. A
// switch export that parses survives printing and parsing (its warnings
// aside). A single value, and the version order, take any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/opam/equal.hpp"
#include "platform/opam/fields.hpp"
#include "platform/opam/parser.hpp"
#include "platform/opam/printer.hpp"
#include "platform/opam/switch.hpp"
#include "platform/opam/version.hpp"

namespace {

void round_trip(const opam::File& file, const char* what) {
  const std::string printed = opam::print_file(file);
  auto back = opam::parse(printed);
  if (!back) fuzz::fail(std::string(what) + " prints to a text that fails: " + opam::to_string(back.error()));
  fuzz::check(*back == file, "the printed file parses to another tree");
  fuzz::check(opam::print_file(*back) == printed, "the printed file prints otherwise");
}

void file(std::string_view text) {
  auto parsed = opam::parse(text);
  if (!parsed) return;
  round_trip(*parsed, "the file");
  const opam::File canonical = opam::canonical_order(*parsed);
  round_trip(canonical, "the file in canonical order");
  fuzz::check(opam::effectively_equal(*parsed, canonical), "reordering fields changed the effective part");
  (void)opam::synopsis(*parsed);
  (void)opam::description(*parsed);
  (void)opam::extensions(*parsed);
  (void)opam::url(*parsed);
  (void)opam::depends_on(*parsed, "mirage");
  (void)opam::effective_part(*parsed);
}

void switch_export(std::string_view text) {
  auto sw = opam::parse_switch_export(text);
  if (!sw) return;
  opam::SwitchExport expected = *sw;
  expected.warnings.clear();
  auto back = opam::parse_switch_export(opam::print_switch_export(*sw));
  if (!back) fuzz::fail("the printed switch export fails: " + back.error());
  back->warnings.clear();
  fuzz::check(*back == expected, "the printed switch export parses to another one");
  for (const auto& [name, definition] : sw->packages) (void)opam::effective_part(definition);
}

void value(std::string_view text) {
  auto parsed = opam::parse_value(text);
  if (!parsed) return;
  auto back = opam::parse_value(opam::print_value(*parsed));
  if (!back) fuzz::fail("the printed value fails: " + opam::to_string(back.error()));
  fuzz::check(*back == *parsed, "the printed value parses to another one");
}

// Three versions, one per line: the order must treat a version as equal to
// itself, be antisymmetric and transitive.
void versions(std::string_view text) {
  const auto first = text.find('\n');
  if (first == std::string_view::npos) return;
  const auto second = text.find('\n', first + 1);
  const std::string_view a = text.substr(0, first);
  const std::string_view b = text.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
  const std::string_view c = second == std::string_view::npos ? b : text.substr(second + 1);
  const auto cmp = opam::compare_versions;
  fuzz::check(cmp(a, a) == 0, "a version differs from itself");
  fuzz::check(cmp(a, b) == -cmp(b, a), "the version order is not antisymmetric");
  if (cmp(a, b) <= 0 && cmp(b, c) <= 0)
    fuzz::check(cmp(a, c) <= 0, "the version order is not transitive");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  file(text);
  switch_export(text);
  value(text);
  versions(text);
  return 0;
}
