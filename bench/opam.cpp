// Parses a generated switch export of about 2 MB (2,000 packages, each with
// its definition) and prints the throughput of reading and of printing it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "bench/timing.hpp"
#include "platform/opam/switch.hpp"

namespace {

// A definition shaped like those opam writes: descriptions, a depends formula
// with constraints and filters, commands, a url with checksums, an x- field.
std::string definition(int i) {
  std::string hex(64, '0');
  for (int k = 0; k < 64; ++k) hex[static_cast<std::size_t>(k)] = "0123456789abcdef"[(i * 7 + k * 13) % 16];
  return fmt::format(
      R"(package "pkg-{0}" {{
  opam-version: "2.0"
  version: "{1}.{2}.0"
  synopsis: "Package number {0} of the generated switch"
  description: """\
A generated package used to measure the reader. It has a description of
a few lines, with "quotes" and a second paragraph.

Second paragraph."""
  maintainer: "Maintainer {0} <m{0}@example.org>"
  authors: ["Author One" "Author Two"]
  license: "ISC"
  homepage: "https://example.org/pkg-{0}"
  bug-reports: "https://example.org/pkg-{0}/issues"
  depends: [
    "ocaml" {{>= "4.08.0"}}
    "dune" {{>= "3.0"}}
    "pkg-{3}" {{>= "1.0" & < "2.0"}}
    ("pkg-{4}" {{with-test}} | "base-x" {{build}})
  ]
  build: [
    ["dune" "subst"] {{dev}}
    ["dune" "build" "-p" name "-j" jobs "@install" "@runtest" {{with-test}}]
  ]
  dev-repo: "git+https://example.org/pkg-{0}.git"
  url {{
    src: "https://example.org/releases/pkg-{0}-{1}.{2}.0.tbz"
    checksum: [
      "sha256={5}"
      "md5={6}"
    ]
  }}
  x-commit-hash: "{6}{7}"
}}
)",
      i, i % 7, i % 11, (i + 1) % 2000, (i + 2) % 2000, hex, hex.substr(0, 32), hex.substr(32, 8));
}

std::string generated_export(int packages) {
  std::string installed;
  std::string definitions;
  for (int i = 0; i < packages; ++i) {
    installed += fmt::format("  \"pkg-{}.{}.{}.0\"\n", i, i % 7, i % 11);
    definitions += definition(i);
  }
  return "opam-version: \"2.0\"\ncompiler: [\"ocaml-base-compiler.4.14.1\"]\nroots: [\"pkg-0.0.0.0\"]\n"
         "installed: [\n" + installed + "]\n" + definitions;
}

}  // namespace

int main() {
  constexpr int kPackages = 2000;
  std::string text = generated_export(kPackages);
  opam::SwitchExport sw;
  double read = bench::best_seconds(5, [&] {
    auto parsed = opam::parse_switch_export(text);
    if (!parsed) throw std::runtime_error(parsed.error());
    sw = std::move(*parsed);
  });
  if (sw.packages.size() != kPackages || sw.installed.size() != kPackages) {
    throw std::runtime_error("the generated export did not read back whole");
  }
  std::string printed;
  double print = bench::best_seconds(5, [&] { printed = opam::print_switch_export(sw); });

  double mb = static_cast<double>(text.size()) / 1e6;
  fmt::print("switch export    {:.2f} MB, {} packages with definitions\n", mb, kPackages);
  fmt::print("parse            {:8.1f} MB/s  ({:.1f} ms)\n", mb / read, read * 1e3);
  fmt::print("print            {:8.1f} MB/s  ({:.1f} ms)\n",
             static_cast<double>(printed.size()) / 1e6 / print, print * 1e3);
}
