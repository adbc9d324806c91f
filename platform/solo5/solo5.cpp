/*
 * Reads the Solo5 manifest and ABI notes from a 64-bit ELF image held in memory. manifest and abi
 * both go through descriptor. open_elf checks the identification and learns the byte order; the
 * note is then looked up by section name when the file has a named section table, and through the
 * PT_NOTE segments otherwise. In both cases find_in_notes takes the first note whose owner is
 * "Solo5" and whose type matches. Every range taken from the file is first cut with slice, so
 * read's assertion holds. parse_manifest and parse_abi then validate the descriptor.
 */
#include "platform/solo5/solo5.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>

#include <fmt/format.h>

namespace solo5 {

namespace {

using Bytes = std::span<const std::byte>;
using Error = std::unexpected<std::string>;

enum class Order { little, big };

// Sizes of the ELF64 file, section and program headers and of a note header, as the ELF standard
// defines them.
constexpr std::size_t elf_header_size = 64;
constexpr std::size_t section_header_size = 64;
constexpr std::size_t program_header_size = 56;
constexpr std::size_t note_header_size = 12;
constexpr std::uint32_t sht_note = 7;

// ELF header fields.
constexpr std::size_t e_phoff = 0x20;
constexpr std::size_t e_shoff = 0x28;
constexpr std::size_t e_phentsize = 0x36;
constexpr std::size_t e_phnum = 0x38;
constexpr std::size_t e_shentsize = 0x3A;
constexpr std::size_t e_shnum = 0x3C;
constexpr std::size_t e_shstrndx = 0x3E;
constexpr std::uint32_t pt_note = 4;

constexpr std::uint32_t manifest_note_type = 0x3154464D;  // "MFT1"
constexpr std::uint32_t abi_note_type = 0x31494241;       // "ABI1"
// The name includes its terminator, so it is 6 bytes, and a note matches only when namesz is
// exactly 6 and the bytes are the same.
constexpr std::string_view note_name{"Solo5\0", 6};

constexpr std::size_t manifest_header_size = 12;  // 4 bytes of alignment padding, version, entries
// An entry holds a 68-byte name, a little-endian type at offset 68, and then fields that
// entry_problem requires to be zero: 16 bytes at 72, 8 at 88 and one byte at 96.
constexpr std::size_t entry_size = 104;
constexpr std::size_t entry_name_size = 68;
constexpr std::uint32_t manifest_version = 1;
// At 64 entries the largest descriptor accepted is 12 + 64 * 104 = 6668 bytes.
constexpr std::uint32_t max_entries = 64;
constexpr std::uint32_t reserved_first = 0x40000000;
constexpr std::size_t abi_size = 16;

template <class T>
T read(Bytes record, std::size_t offset, Order order) {
  // Records are sliced to their full size before any field is read.
  assert(offset <= record.size() && sizeof(T) <= record.size() - offset);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The value is built least significant byte first; for big-endian order byte i is counted from
    // the field's end. The bytes 01 02 read as a uint16 give 0x0201 in little-endian order and
    // 0x0102 in big-endian order.
    const std::size_t at = order == Order::little ? offset + i : offset + sizeof(T) - 1 - i;
    value |= std::to_integer<std::uint64_t>(record[at]) << (8 * i);
  }
  return static_cast<T>(value);
}

std::uint32_t le32(Bytes record, std::size_t offset) { return read<std::uint32_t>(record, offset, Order::little); }

// The part [offset, offset + length) of `bytes`, if it lies wholly inside;
// written so that no sum can wrap around.
std::optional<Bytes> slice(Bytes bytes, std::uint64_t offset, std::uint64_t length) {
  // Testing length against size - offset avoids computing offset + length, which could wrap for
  // values near 2^64 read from the file.
  if (offset > bytes.size() || length > bytes.size() - offset) return std::nullopt;
  return bytes.subspan(offset, length);
}

bool all_zero(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

std::string_view as_text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays 8. Callers pass 32-bit sizes, so the sum
// cannot wrap.
constexpr std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

struct Elf {
  Bytes file;
  // The first 64 bytes, so that field() can never read past the ELF header.
  Bytes header;
  Order order;
  template <class T>
  T field(std::size_t offset) const {
    return read<T>(header, offset, order);
  }
};

std::expected<Elf, std::string> open_elf(Bytes file) {
  constexpr std::array<std::byte, 4> magic{std::byte{0x7F}, std::byte{'E'}, std::byte{'L'}, std::byte{'F'}};
  if (file.size() < magic.size() || !std::equal(magic.begin(), magic.end(), file.begin()))
    return Error("not an ELF file");
  if (file.size() < elf_header_size) return Error("truncated ELF header");
  // Byte 4 is EI_CLASS, where 2 means 64-bit; byte 5 is EI_DATA, where 1 means little-endian and 2
  // big-endian.
  if (file[4] != std::byte{2}) return Error("not a 64-bit ELF file");
  Order order;
  switch (std::to_integer<int>(file[5])) {
    case 1: order = Order::little; break;
    case 2: order = Order::big; break;
    default: return Error("unknown ELF byte order");
  }
  // Bytes 9 to 15 are the EI_PAD bytes of the identification.
  if (!all_zero(file.subspan(9, 7))) return Error("non-zero padding in the ELF identification");
  return Elf{file, file.first(elf_header_size), order};
}

// A descriptor found, nothing found, or a malformed file.
using Search = std::expected<std::optional<Bytes>, std::string>;

// Walks the notes packed in `region` and returns the descriptor of the first
// Solo5 note of the wanted type; notes of other owners or types are skipped.
Search find_in_notes(Bytes region, Order order, std::uint32_t type) {
  std::uint64_t offset = 0;
  // Each pass advances at least 12 bytes, so the loop ends. If a descriptor's padding runs past
  // the region's end, the loop simply stops.
  while (offset < region.size()) {
    const auto header = slice(region, offset, note_header_size);
    if (!header) return Error("truncated note header");
    const auto namesz = read<std::uint32_t>(*header, 0, order);
    const auto descsz = read<std::uint32_t>(*header, 4, order);
    const auto note_type = read<std::uint32_t>(*header, 8, order);
    const std::uint64_t name_offset = offset + note_header_size;
    // The name is padded to a multiple of 4: a namesz of 6 puts the descriptor 12 + 8 = 20 bytes
    // after the start of the note.
    const std::uint64_t desc_offset = name_offset + align4(namesz);
    const auto name = slice(region, name_offset, namesz);
    const auto desc = slice(region, desc_offset, descsz);
    // A truncated note before the match fails the whole search, even when a later note would have
    // matched.
    if (!name || !desc) return Error("truncated note");
    if (note_type == type && as_text(*name) == note_name) return desc;
    offset = desc_offset + align4(descsz);
  }
  return std::nullopt;
}

Search find_by_section(const Elf& elf, std::string_view wanted, std::uint32_t type) {
  const auto shoff = elf.field<std::uint64_t>(e_shoff);
  const auto shentsize = elf.field<std::uint16_t>(e_shentsize);
  const auto shnum = elf.field<std::uint16_t>(e_shnum);
  const auto shstrndx = elf.field<std::uint16_t>(e_shstrndx);
  // Only 64-byte entries are accepted, so cutting the table by section_header_size follows the
  // file's real layout.
  if (shentsize != section_header_size) return Error(fmt::format("unexpected section header size {}", shentsize));
  // shnum is 16 bits wide, so the table size is at most 65535 * 64 bytes and cannot overflow.
  const auto table = slice(elf.file, shoff, std::uint64_t{shnum} * section_header_size);
  if (!table) return Error("section header table extends past the end of the file");
  if (shstrndx >= shnum) return Error("section name table index out of range");
  const auto section = [&](std::size_t i) { return table->subspan(i * section_header_size, section_header_size); };
  const auto contents = [&](Bytes header) {
    // Offsets 24 and 32 are sh_offset and sh_size in an ELF64 section header.
    return slice(elf.file, read<std::uint64_t>(header, 24, elf.order), read<std::uint64_t>(header, 32, elf.order));
  };

  const auto names = contents(section(shstrndx));
  if (!names) return Error("section name table extends past the end of the file");
  for (std::size_t i = 0; i < shnum; ++i) {
    const Bytes header = section(i);
    const auto name_offset = read<std::uint32_t>(header, 0, elf.order);
    if (name_offset >= names->size()) return Error("section name outside the section name table");
    // The rest of the name table from name_offset onwards; the section's name ends at its first
    // NUL.
    const std::string_view rest = as_text(names->subspan(name_offset));
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) return Error("unterminated section name");
    // The first section with the wanted name decides the result. If it is not a note section, or
    // holds no matching note, the search ends without trying later sections or the segments.
    if (rest.substr(0, end) != wanted) continue;
    if (read<std::uint32_t>(header, 4, elf.order) != sht_note)
      return Error(fmt::format("section {} is not a note section", wanted));
    const auto region = contents(header);
    if (!region) return Error(fmt::format("section {} extends past the end of the file", wanted));
    return find_in_notes(*region, elf.order, type);
  }
  return std::nullopt;
}

Search find_by_segment(const Elf& elf, std::uint32_t type) {
  const auto phoff = elf.field<std::uint64_t>(e_phoff);
  const auto phentsize = elf.field<std::uint16_t>(e_phentsize);
  const auto phnum = elf.field<std::uint16_t>(e_phnum);
  // Having no program headers means nothing is found, not an error; the test comes before the
  // entry-size check, so such files pass whatever their phentsize.
  if (phnum == 0) return std::nullopt;
  if (phentsize != program_header_size) return Error(fmt::format("unexpected program header size {}", phentsize));
  const auto table = slice(elf.file, phoff, std::uint64_t{phnum} * program_header_size);
  if (!table) return Error("program header table extends past the end of the file");
  for (std::size_t i = 0; i < phnum; ++i) {
    const Bytes header = table->subspan(i * program_header_size, program_header_size);
    const auto filesz = read<std::uint64_t>(header, 32, elf.order);
    // Smaller segments cannot hold a Solo5 note's header and name.
    if (read<std::uint32_t>(header, 0, elf.order) != pt_note || filesz < note_header_size + 8) continue;
    // Offsets 8 and 32 are p_offset and p_filesz in an ELF64 program header.
    const auto region = slice(elf.file, read<std::uint64_t>(header, 8, elf.order), filesz);
    if (!region) return Error("note segment extends past the end of the file");
    auto found = find_in_notes(*region, elf.order, type);
    // A malformed note region stops the search with its error, and a found note is returned; only
    // "nothing found" moves on to the next segment.
    if (!found || *found) return found;
  }
  return std::nullopt;
}

// The descriptor of the wanted note, looked up by section name; the PT_NOTE
// segments are the fallback for files whose section table is gone.
std::expected<Bytes, std::string> descriptor(Bytes file, std::string_view section, std::uint32_t type,
                                             std::string_view what) {
  const auto elf = open_elf(file);
  if (!elf) return Error(elf.error());
  // Without a section table or its name table (index 0) nothing can be found by name.
  const bool named_sections = elf->field<std::uint64_t>(e_shoff) != 0 && elf->field<std::uint16_t>(e_shnum) != 0 &&
                              elf->field<std::uint16_t>(e_shstrndx) != 0;
  // When named sections exist, the segments are not consulted, even if the section lookup finds
  // nothing.
  const auto found = named_sections ? find_by_section(*elf, section, type) : find_by_segment(*elf, type);
  if (!found) return Error(found.error());
  if (!*found) return Error(fmt::format("no Solo5 {} note", what));
  return **found;
}

Bytes entry(Bytes desc, std::size_t index) {
  // Entry i starts at 12 + 104 * i. parse_manifest checks the descriptor's exact size first, so
  // every index below `entries` lies inside it.
  return desc.subspan(manifest_header_size + index * entry_size, entry_size);
}

// The checks every entry must pass, whatever its position.
std::optional<std::string> entry_problem(Bytes e) {
  const Bytes name = e.first(entry_name_size);
  // The name field must contain a NUL within its 68 bytes.
  if (std::find(name.begin(), name.end(), std::byte{0}) == name.end()) return "unterminated device name";
  if (!all_zero(e.subspan(72, 16))) return "non-zero device parameters (u)";
  if (!all_zero(e.subspan(88, 8))) return "non-zero host binding (b)";
  if (e[96] != std::byte{0}) return "non-zero attached flag";
  const auto type = le32(e, 68);
  // reserved_first counts as known here; where it may appear is checked later in parse_manifest.
  const bool known = type == static_cast<std::uint32_t>(DeviceType::block_basic) ||
                     type == static_cast<std::uint32_t>(DeviceType::net_basic) || type == reserved_first;
  if (!known) return fmt::format("unknown device type {}", type);
  return std::nullopt;
}

std::expected<Manifest, std::string> parse_manifest(Bytes desc) {
  // Descriptor integers are little-endian whatever the ELF byte order.
  if (desc.size() < manifest_header_size + entry_size) return Error("manifest too small");
  const auto version = le32(desc, 4);
  if (version != manifest_version) return Error(fmt::format("unsupported manifest version {}", version));
  const auto entries = le32(desc, 8);
  if (entries == 0) return Error("zero manifest entries");
  if (entries > max_entries) return Error(fmt::format("too many manifest entries ({})", entries));
  // For example, 3 entries require exactly 12 + 3 * 104 = 324 bytes. Since entries is at most 64,
  // the product cannot overflow.
  if (desc.size() != manifest_header_size + entries * entry_size)
    return Error(fmt::format("unexpected manifest note size {} for {} entries", desc.size(), entries));

  for (std::size_t i = 0; i < entries; ++i)
    if (auto problem = entry_problem(entry(desc, i)))
      return Error(fmt::format("manifest entry {}: {}", i, *problem));
  const Bytes first = entry(desc, 0);
  // Entry 0 must be reserved_first and have an all-zero name.
  if (le32(first, 68) != reserved_first || !all_zero(first.first(entry_name_size)))
    return Error("manifest entry 0: expected RESERVED_FIRST");

  Manifest result{version, {}};
  // Entry 0 is not reported, so there are entries - 1 devices.
  result.devices.reserve(entries - 1);
  for (std::size_t i = 1; i < entries; ++i) {
    const Bytes e = entry(desc, i);
    const auto type = le32(e, 68);
    // entry_problem lets reserved_first through as a known type, so any position after the first
    // is refused here.
    if (type == reserved_first) return Error(fmt::format("manifest entry {}: RESERVED_FIRST not as first entry", i));
    const std::string_view name = as_text(e.first(entry_name_size));
    // The name is cut at its first NUL, which entry_problem has already guaranteed is present.
    result.devices.push_back({std::string(name.substr(0, name.find('\0'))), static_cast<DeviceType>(type)});
  }
  return result;
}

std::expected<Abi, std::string> parse_abi(Bytes desc) {
  // The layout is a target, a word at offset 4 that goes into Abi unchecked, and two words that
  // must be zero.
  if (desc.size() != abi_size) return Error(fmt::format("ABI note size mismatch ({} bytes)", desc.size()));
  const auto target = le32(desc, 0);
  // A target is accepted only when its value lies between those of hvt and xen.
  if (target < static_cast<std::uint32_t>(Target::hvt) || target > static_cast<std::uint32_t>(Target::xen))
    return Error(fmt::format("unknown ABI target {}", target));
  if (le32(desc, 8) != 0) return Error("non-zero reserved0 in ABI note");
  if (le32(desc, 12) != 0) return Error("non-zero reserved1 in ABI note");
  return Abi{static_cast<Target>(target), le32(desc, 4)};
}

}  // namespace

std::string_view device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::block_basic: return "BLOCK_BASIC";
    case DeviceType::net_basic: return "NET_BASIC";
  }
  // Reached for any value outside the two named enumerators.
  return "UNKNOWN";
}

std::string_view target_name(Target target) {
  switch (target) {
    case Target::hvt: return "hvt";
    case Target::spt: return "spt";
    case Target::virtio: return "virtio";
    case Target::muen: return "muen";
    case Target::genode: return "genode";
    case Target::xen: return "xen";
  }
  return "unknown";
}

std::expected<Manifest, std::string> manifest(std::span<const std::byte> elf) {
  // The section name is used when the file has named sections; the note type is used either way.
  const auto desc = descriptor(elf, ".note.solo5.manifest", manifest_note_type, "manifest");
  if (!desc) return Error(desc.error());
  return parse_manifest(*desc);
}

std::expected<Abi, std::string> abi(std::span<const std::byte> elf) {
  const auto desc = descriptor(elf, ".note.solo5.abi", abi_note_type, "ABI");
  if (!desc) return Error(desc.error());
  return parse_abi(*desc);
}

}  // namespace solo5
