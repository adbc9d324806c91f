/*
 * Lists each sized function and data object in an ELF file's symbol tables, with a readable name
 * and, when DWARF is present, the compilation unit and module it belongs to. read_binary_sizes
 * opens the file and checks the ELF header and that the section headers lie inside the file. It
 * then builds a Units index from DWARF: code ranges sorted for binary search, plus the exact
 * addresses of global variables. Finally it walks every SHT_SYMTAB section, counting symbols that
 * share an address and size only once. The descriptor, Elf and Dwarf handles are released by RAII
 * wrappers on every return path.
 */
#include "renderers/binary_sizes.hpp"

#include <elfutils/libdw.h>
#include <dwarf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

namespace renderers {

namespace {

struct FdCloser {
  int fd;
  // A failed open leaves fd negative, and then there is nothing to close.
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};
struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};
struct DwarfEnd {
  void operator()(Dwarf* d) const { dwarf_end(d); }
};

// The name cut at max_name_bytes, which bounds a page whatever the file holds.
std::string cut(std::string name) {
  // The added "…" takes three UTF-8 bytes, so a cut name can be up to max_name_bytes + 3 bytes
  // long.
  if (name.size() > max_name_bytes) name = name.substr(0, max_name_bytes) + "…";
  return name;
}

// An address range [low, high) of a compilation unit.
struct UnitRange {
  std::uint64_t low;
  std::uint64_t high;
  std::size_t unit;  // index into the unit names
};

struct Units {
  std::vector<std::string> names;
  std::vector<UnitRange> ranges;                  // code, sorted by low
  std::map<std::uint64_t, std::size_t> variables;  // a unit's global variables by address

  // The unit covering the address, if any.
  const std::string* find(std::uint64_t address) const {
    // Variables are looked up first, by their exact start address only. An address inside a
    // variable but past its start does not match.
    if (auto v = variables.find(address); v != variables.end()) return &names[v->second];
    // upper_bound returns the first range starting after the address, so stepping back visits the
    // ranges with low ≤ address, nearest first. For example, with A [0x100,0x200) and B
    // [0x150,0x160), the address 0x180 fails B and then matches A.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                               [](std::uint64_t a, const UnitRange& r) { return a < r.low; });
    // Ranges of different units may nest (a unit spanning others' gaps): look
    // back over the few candidates that start at or before the address.
    for (int steps = 0; it != ranges.begin() && steps < 64; ++steps) {
      --it;
      if (address >= it->low && address < it->high) return &names[it->unit];
    }
    return nullptr;
  }
};

// The unit's variables at fixed addresses: code ranges do not cover data.
void read_variables(Dwarf_Die& unit, std::size_t index, std::map<std::uint64_t, std::size_t>& variables) {
  Dwarf_Die child;
  // A unit with no children has no variables.
  if (dwarf_child(&unit, &child) != 0) return;
  do {
    // In a do-while, continue jumps to the condition, so the walk still moves on to the next
    // sibling.
    if (dwarf_tag(&child) != DW_TAG_variable) continue;
    Dwarf_Attribute attr;
    Dwarf_Op* ops = nullptr;
    std::size_t count = 0;
    if (dwarf_attr(&child, DW_AT_location, &attr) == nullptr || dwarf_getlocation(&attr, &ops, &count) != 0) continue;
    // Only a location made of a single DW_OP_addr is a fixed address. Any other expression is
    // skipped.
    if (count == 1 && ops[0].atom == DW_OP_addr) variables.emplace(ops[0].number, index);
  } while (dwarf_siblingof(&child, &child) == 0);
}

// The compilation units and their address ranges; none without DWARF.
Units read_units(Elf* elf) {
  Units units;
  // Without DWARF, Units stays empty and every symbol is left without a unit or module.
  std::unique_ptr<Dwarf, DwarfEnd> dwarf(dwarf_begin_elf(elf, DWARF_C_READ, nullptr));
  if (!dwarf) return units;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t header_size = 0;
  while (dwarf_nextcu(dwarf.get(), offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die die;
    // The unit's own DIE sits just past its header.
    if (dwarf_offdie(dwarf.get(), offset + header_size, &die) != nullptr) {
      const char* name = dwarf_diename(&die);
      const std::size_t index = units.names.size();
      units.names.push_back(cut(name != nullptr ? name : "(unnamed unit)"));
      Dwarf_Addr base = 0;
      Dwarf_Addr low = 0;
      Dwarf_Addr high = 0;
      // dwarf_ranges returns the offset to continue from, or 0 or less when done. Empty or
      // inverted ranges are dropped.
      for (ptrdiff_t at = 0; (at = dwarf_ranges(&die, at, &base, &low, &high)) > 0;)
        if (high > low) units.ranges.push_back({low, high, index});
      read_variables(die, index, units.variables);
    }
    offset = next;
  }
  // find's binary search requires ranges sorted by low across all units, so the sort runs once,
  // after every unit is read.
  std::ranges::sort(units.ranges, {}, &UnitRange::low);
  return units;
}

// C++ names as written in the source; other names (C, OCaml) as they are.
// Cut: template instances can spell out kilobytes.
std::string readable_name(const char* name) {
  std::string out = name;
  // Only names with the Itanium mangling prefix are demangled. If demangling fails, the raw name
  // is kept.
  if (out.starts_with("_Z")) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                      &std::free);
    if (status == 0 && plain) out = plain.get();
  }
  return cut(std::move(out));
}

std::string elf_failure(const std::string& path, std::string_view what) {
  // elf_errmsg(-1) gives the text of libelf's most recent error.
  return fmt::format("{}: {}: {}", path, what, elf_errmsg(-1));
}

}  // namespace

std::string module_of_unit(const std::string& unit) {
  // The directory part of the unit name: "src/net/tcp.cpp" gives "src/net", and a name with no
  // slash gives an empty module.
  const auto slash = unit.rfind('/');
  return slash == std::string::npos ? std::string() : unit.substr(0, slash);
}

std::expected<BinarySizes, std::string> read_binary_sizes(const std::string& path) {
  // libelf requires this call before any other libelf function.
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected("libelf is too old");
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  std::unique_ptr<Elf, ElfEnd> elf(elf_begin(file.fd, ELF_C_READ_MMAP, nullptr));
  if (!elf) return std::unexpected(elf_failure(path, "not readable as ELF"));
  if (elf_kind(elf.get()) != ELF_K_ELF) return std::unexpected(fmt::format("{}: not an ELF file", path));
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr) return std::unexpected(elf_failure(path, "bad ELF header"));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  // libelf finds no sections past the end of a cut file instead of failing.
  if (header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize > static_cast<std::uint64_t>(st.st_size))
    return std::unexpected(fmt::format("{}: truncated ELF file: section headers end past its {} bytes", path,
                                       st.st_size));

  const Units units = read_units(elf.get());
  BinarySizes out;
  out.units = units.names.size();
  bool have_symtab = false;
  std::map<std::pair<std::uint64_t, std::uint64_t>, bool> seen;  // (address, size) already counted
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn)) != nullptr;) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return std::unexpected(elf_failure(path, "bad section header"));
    if (shdr.sh_type != SHT_SYMTAB) continue;
    have_symtab = true;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || shdr.sh_entsize == 0) return std::unexpected(elf_failure(path, "unreadable symbol table"));
    // Dividing by sh_entsize is why a zero entry size is refused just above.
    const std::size_t count = shdr.sh_size / shdr.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr)
        return std::unexpected(elf_failure(path, "truncated symbol table"));
      const int type = GELF_ST_TYPE(sym.st_info);
      // Keeps only defined functions and data objects with a nonzero size.
      if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_size == 0 || sym.st_shndx == SHN_UNDEF) continue;
      // Aliases sharing an address and size are counted once, under the name met first, so their
      // size is not added twice.
      if (!seen.emplace(std::pair{sym.st_value, sym.st_size}, true).second) continue;
      // sh_link names the string section that holds this symbol table's names.
      const char* name = elf_strptr(elf.get(), shdr.sh_link, sym.st_name);
      SizedSymbol s{.name = name != nullptr && *name != '\0' ? readable_name(name) : fmt::format("(anonymous at {:#x})", sym.st_value),
                    .address = sym.st_value,
                    .size = sym.st_size,
                    .function = type == STT_FUNC};
      if (const std::string* unit = units.find(sym.st_value)) {
        s.unit = *unit;
        s.module = module_of_unit(*unit);
      }
      out.symbols.push_back(std::move(s));
    }
  }
  // Symbols are read only from SHT_SYMTAB, so a file with only a dynamic symbol table fails here.
  if (!have_symtab) return std::unexpected(fmt::format("{}: has no symbol table (stripped?)", path));
  return out;
}

}  // namespace renderers
