#pragma once
// The size composition of a binary, read from its ELF symbol table and, where
// present, its DWARF compilation units. Works on the debug-only file that
// `objcopy --only-keep-debug` makes: its allocated sections hold no data, so
// every size comes from symbols, never from section contents.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace renderers {

// Longer names are cut, which bounds a page whatever the symbol table holds.
inline constexpr std::size_t max_name_bytes = 1024;

struct SizedSymbol {
  std::string name;          // C++ names demangled; at most max_name_bytes (then "…")
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  bool function = false;     // STT_FUNC, else STT_OBJECT
  std::string unit;          // the compilation unit's name (cut as names are); empty without DWARF coverage
  std::string module;        // the unit's directory (a library path); empty when none
};

struct BinarySizes {
  std::vector<SizedSymbol> symbols;  // one per address range: aliases are counted once
  std::size_t units = 0;             // DWARF compilation units seen
};

// The functions and objects of size > 0 of the ELF file at `path`. An error
// names the file and says what is wrong (not ELF, truncated, no symbol table).
std::expected<BinarySizes, std::string> read_binary_sizes(const std::string& path);

// The directory part of a unit name: "lib/foo/bar.ml" -> "lib/foo", "x.c" -> "".
std::string module_of_unit(const std::string& unit);

}  // namespace renderers
