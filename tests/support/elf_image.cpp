/*
 * Builds ELF64 test images in memory, one field at a time, with every integer written through
 * `put` in the chosen byte order. `build` lays the file out as the ELF header, the program header
 * table, each section's contents, the section name table and the section header table, and it
 * records each offset in the `Image`. It then fills in the headers, and the ELF header goes last,
 * once every offset and count is known. `notes`, `manifest_desc` and `abi_desc` produce the note
 * bodies that `unikernel` packs into three note sections.
 */
#include "tests/support/elf_image.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace elf_image {

namespace {

constexpr std::size_t header_size = 64;
constexpr std::size_t phdr_size = 56;
constexpr std::size_t shdr_size = 64;
constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t pt_note = 4;
constexpr std::uint32_t sht_strtab = 3;
constexpr std::uint32_t reserved_first = 0x40000000;

void pad(Bytes& bytes, std::size_t alignment) {
  while (bytes.size() % alignment != 0) bytes.push_back(std::byte{0});
}

void append_text(Bytes& bytes, std::string_view text) {
  for (char c : text) bytes.push_back(static_cast<std::byte>(c));
}

}  // namespace

// Checking `offset > size` first means `size - offset` cannot wrap, and the sum `offset + width`
// is never formed. Example: value 0x0102 with width 2 gives the bytes 02 01 for little order and
// 01 02 for big order, because `at` runs backwards for big order.
void put(Bytes& bytes, std::size_t offset, std::uint64_t value, std::size_t width, Order order) {
  if (offset > bytes.size() || width > bytes.size() - offset) throw std::out_of_range("put outside the image");
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t at = order == Order::little ? offset + i : offset + width - 1 - i;
    bytes[at] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  }
}

// Grows the buffer first, so the bounds check in `put` always passes for the new tail.
void append(Bytes& bytes, std::uint64_t value, std::size_t width, Order order) {
  bytes.resize(bytes.size() + width);
  put(bytes, bytes.size() - width, value, width, order);
}

// Each note is three 4-byte words (name size, descriptor size, type), then the name and the
// descriptor, each padded to 4. Example: the 6-byte name "Solo5\0" takes 12 + 6 + 2 padding = 20
// bytes before the descriptor starts.
Bytes notes(const std::vector<Note>& list, Order order) {
  Bytes out;
  for (const Note& note : list) {
    append(out, note.name.size(), 4, order);
    append(out, note.desc.size(), 4, order);
    append(out, note.type, 4, order);
    append_text(out, note.name);
    pad(out, 4);
    out.insert(out.end(), note.desc.begin(), note.desc.end());
    pad(out, 4);
  }
  return out;
}

Image build(const std::vector<Section>& sections, Layout layout) {
  const Order o = layout.order;
  // The header's 64 bytes are reserved now as zeros and written at the end.
  Image image{.bytes = Bytes(header_size), .order = o};
  Bytes& b = image.bytes;

  std::size_t note_segments = 0;
  for (const Section& s : sections) note_segments += s.type == sht_note ? 1 : 0;
  // One PT_LOAD segment plus one PT_NOTE segment per note section. For `unikernel`'s three note
  // sections that is 4 program headers, starting right after the ELF header at offset 64.
  const std::size_t phnum = layout.program_table ? 1 + note_segments : 0;
  if (layout.program_table) {
    image.phoff = b.size();
    b.resize(b.size() + phnum * phdr_size);
  }

  for (const Section& s : sections) {
    // Each section's contents start on an 8-byte boundary.
    pad(b, 8);
    image.contents.push_back(b.size());
    b.insert(b.end(), s.contents.begin(), s.contents.end());
  }

  // Section names, each followed by NUL, after the empty name of section 0.
  std::vector<std::size_t> name_offsets;
  std::size_t shnum = 0;
  if (layout.section_table) {
    image.shstrtab = b.size();
    // The leading NUL gives section 0 the name offset 0. Every other name offset is counted from
    // the start of this table.
    b.push_back(std::byte{0});
    for (const Section& s : sections) {
      name_offsets.push_back(b.size() - image.shstrtab);
      append_text(b, s.name);
      b.push_back(std::byte{0});
    }
    name_offsets.push_back(b.size() - image.shstrtab);
    append_text(b, ".shstrtab");
    b.push_back(std::byte{0});
    image.shstrtab_size = b.size() - image.shstrtab;

    pad(b, 8);
    image.shoff = b.size();
    // Two entries beyond the given sections: the all-zero section 0 at index 0, left as zeros by
    // `resize`, and the name table at the last index. Given section i therefore has its header at
    // index i + 1.
    shnum = sections.size() + 2;
    b.resize(b.size() + shnum * shdr_size);
    const auto section_header = [&](std::size_t at, std::size_t name, std::uint32_t type, std::size_t offset,
                                    std::size_t size, std::size_t align) {
      // ELF64 section header fields: sh_name at 0, sh_type at 4, sh_offset at 24, sh_size at 32
      // and sh_addralign at 48. The fields not written stay zero.
      put(b, at + 0, name, 4, o);
      put(b, at + 4, type, 4, o);
      put(b, at + 24, offset, 8, o);
      put(b, at + 32, size, 8, o);
      put(b, at + 48, align, 8, o);
    };
    for (std::size_t i = 0; i < sections.size(); ++i)
      section_header(image.section_header(i), name_offsets[i], sections[i].type, image.contents[i],
                     sections[i].contents.size(), 4);
    section_header(image.section_header(sections.size()), name_offsets.back(), sht_strtab, image.shstrtab,
                   image.shstrtab_size, 1);
  }

  // Written after the section table exists, so the PT_LOAD size `b.size()` covers the whole file,
  // section headers included.
  if (layout.program_table) {
    const auto program_header = [&](std::size_t at, std::uint32_t type, std::size_t offset, std::size_t size,
                                    std::size_t align) {
      // ELF64 program header fields: p_type, p_flags, p_offset, then p_filesz at 32 and p_memsz at
      // 40, both set to the same size, and p_align at 48.
      put(b, at + 0, type, 4, o);
      put(b, at + 4, 4, 4, o);  // PF_R
      put(b, at + 8, offset, 8, o);
      put(b, at + 32, size, 8, o);
      put(b, at + 40, size, 8, o);
      put(b, at + 48, align, 8, o);
    };
    program_header(image.phoff, pt_load, 0, b.size(), 0x1000);
    std::size_t segment = 0;
    for (std::size_t i = 0; i < sections.size(); ++i)
      if (sections[i].type == sht_note)
        program_header(image.program_header(segment++), pt_note, image.contents[i], sections[i].contents.size(), 4);
  }

  const Bytes ident{std::byte{0x7F}, std::byte{'E'}, std::byte{'L'}, std::byte{'F'}, std::byte{2},
                    std::byte{o == Order::little ? std::uint8_t{1} : std::uint8_t{2}}, std::byte{1}};
  // Overwrites only the first bytes of the zeroed header. The remaining identification bytes stay
  // zero.
  std::copy(ident.begin(), ident.end(), b.begin());
  put(b, 0x10, 2, 2, o);   // ET_EXEC
  put(b, 0x12, 62, 2, o);  // x86-64
  put(b, 0x14, 1, 4, o);
  put(b, 0x20, image.phoff, 8, o);
  put(b, 0x28, image.shoff, 8, o);
  put(b, 0x34, header_size, 2, o);
  put(b, 0x36, phdr_size, 2, o);
  put(b, 0x38, phnum, 2, o);
  put(b, 0x3A, shdr_size, 2, o);
  put(b, 0x3C, shnum, 2, o);
  // e_shstrndx names the last section header, the name table. It is 0 when there is no section
  // table.
  put(b, 0x3E, shnum == 0 ? 0 : shnum - 1, 2, o);
  return image;
}

// The descriptor has a 12-byte head: a zero word, the word 1 and the entry count. Each entry
// follows as a 68-byte name field, a 4-byte type and zero fill up to 104 bytes. Example: two
// devices give 3 entries and 12 + 3 × 104 = 324 bytes.
Bytes manifest_desc(const std::vector<Device>& devices) {
  const auto entries = devices.size() + 1;
  Bytes d;
  append(d, 0, 4, Order::little);  // alignment padding
  append(d, 1, 4, Order::little);
  append(d, entries, 4, Order::little);
  const auto entry = [&](std::string_view name, std::uint32_t type) {
    if (name.size() > 68) throw std::invalid_argument("device name longer than its field");
    const std::size_t start = d.size();
    append_text(d, name);
    // Zero-fills the rest of the name field. A 68-byte name fills it completely and has no NUL.
    d.resize(start + 68);
    append(d, type, 4, Order::little);
    d.resize(start + 104);  // u, b, attached and padding stay zero
  };
  entry("", reserved_first);
  for (const Device& device : devices) entry(device.name, device.type);
  return d;
}

Bytes abi_desc(std::uint32_t target, std::uint32_t version) {
  Bytes d;
  append(d, target, 4, Order::little);
  append(d, version, 4, Order::little);
  append(d, 0, 8, Order::little);
  return d;
}

Image unikernel(const Bytes& manifest, const Bytes& abi, Layout layout) {
  const Order o = layout.order;
  return build({{".note.solo5.manifest", notes({{manifest_type, solo5_name, manifest}}, o)},
                {".note.solo5.abi", notes({{abi_type, solo5_name, abi}}, o)},
                {".note.solo5.not_openbsd", notes({openbsd_decoy}, o)}},
               layout);
}

}  // namespace elf_image
