#pragma once
// Writes small ELF64 files byte by byte for the reader's tests: an ELF
// header, an optional program header table (one PT_LOAD, then one PT_NOTE per
// note section), the section contents, and an optional section table with
// its name table. Offsets of every header are kept so that tests can damage
// exactly one field.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace elf_image {

using Bytes = std::vector<std::byte>;

enum class Order { little, big };

inline constexpr std::uint32_t sht_progbits = 1;
inline constexpr std::uint32_t sht_note = 7;
inline constexpr std::uint32_t manifest_type = 0x3154464D;
inline constexpr std::uint32_t abi_type = 0x31494241;
inline const std::string solo5_name{"Solo5\0", 6};

// Overwrites `width` bytes at `offset`, which must lie inside `bytes`.
void put(Bytes& bytes, std::size_t offset, std::uint64_t value, std::size_t width, Order order);
void append(Bytes& bytes, std::uint64_t value, std::size_t width, Order order);

struct Note {
  std::uint32_t type;
  std::string name;  // written as is: n_namesz is its length
  Bytes desc;
};
// The note Solo5 binaries carry beside their own, which the reader must ignore.
inline const Note openbsd_decoy{1, std::string("OpenBSD\0", 8), Bytes(4)};

// Notes back to back, names and descriptors padded to 4 bytes.
Bytes notes(const std::vector<Note>& list, Order order);

struct Section {
  std::string name;
  Bytes contents;
  std::uint32_t type = sht_note;
};

struct Layout {
  Order order = Order::little;
  bool section_table = true;
  bool program_table = true;
};

struct Image {
  Bytes bytes;
  Order order;
  std::size_t phoff = 0;              // 0 without a program header table
  std::size_t shoff = 0;              // 0 without a section table
  std::vector<std::size_t> contents;  // offset of each section's contents
  std::size_t shstrtab = 0;           // offset and size of the section name table
  std::size_t shstrtab_size = 0;

  // Headers of the i-th section given to `build`: section 0 and the PT_LOAD
  // segment come first in their tables.
  std::size_t section_header(std::size_t i) const { return shoff + 64 * (i + 1); }
  std::size_t program_header(std::size_t i) const { return phoff + 56 * (i + 1); }
  std::span<const std::byte> span() const { return bytes; }
};

Image build(const std::vector<Section>& sections, Layout layout = {});

// Descriptors as the Solo5 toolchain writes them (little-endian integers).
struct Device {
  std::string name;  // up to 68 bytes; exactly 68 leaves it unterminated
  std::uint32_t type;
};
Bytes manifest_desc(const std::vector<Device>& devices);  // the hidden first entry is added
Bytes abi_desc(std::uint32_t target, std::uint32_t version);

// The three note sections of a Solo5 unikernel, OpenBSD decoy included.
Image unikernel(const Bytes& manifest, const Bytes& abi, Layout layout = {});

}  // namespace elf_image
