/*
 * Exercises solo5::manifest and solo5::abi, which find and validate the Solo5 manifest and ABI
 * notes in a 64-bit ELF image, using images built by the elf_image helpers. Most tests are tables
 * in which each case damages a valid descriptor or header and names the exact outcome. outcome
 * turns each result into "ok" or the error text so the two can be compared. Images come in five
 * layouts that differ in byte order and in whether sections, segments or both are present. The
 * last tests cut or corrupt every byte to check that the readers return either an error or the
 * right notes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/solo5/solo5.hpp"
#include "tests/support/elf_image.hpp"

namespace {

using elf_image::Bytes;
using elf_image::Image;
using elf_image::Layout;
using elf_image::Order;
using solo5::DeviceType;
using solo5::Target;

// Device type numbers as stored in a manifest entry; 1 reads back as block_basic and 2 as
// net_basic.
constexpr std::uint32_t block = 1;
constexpr std::uint32_t net = 2;
// The type carried by the hidden first entry; the validation cases move it to where it is refused.
constexpr std::uint32_t reserved_first = 0x40000000;
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// "ok" or the error text, so that tables can hold either.
template <class T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

// Copies a string's characters as raw bytes, for inputs that are text rather than ELF.
Bytes bytes_of(std::string_view text) {
  const auto b = std::as_bytes(std::span(text));
  return {b.begin(), b.end()};
}

// Three devices, so the descriptor holds four entries counting the hidden first one.
const Bytes sample_manifest = elf_image::manifest_desc({{"storage", block}, {"service", net}, {"data", block}});
const Bytes sample_abi = elf_image::abi_desc(1, 2);
// What the reader should return for sample_manifest: version 1 and the devices in stored order,
// without the hidden first entry.
const solo5::Manifest sample_devices{
    1, {{"storage", DeviceType::block_basic}, {"service", DeviceType::net_basic}, {"data", DeviceType::block_basic}}};

struct NamedLayout {
  const char* name;
  Layout layout;
};

// Fields are byte order, section table present, and segments present. The loops over these expect
// the same notes from every layout.
const std::vector<NamedLayout> layouts{
    {"sections and segments, little-endian", {Order::little, true, true}},
    {"sections and segments, big-endian", {Order::big, true, true}},
    {"sections only", {Order::little, true, false}},
    {"segments only, little-endian", {Order::little, false, true}},
    {"segments only, big-endian", {Order::big, false, true}},
};

// Both notes must be found whether the reader goes through sections or program headers, in either
// byte order.
TEST(Solo5Reader, ReadsBothNotesInEveryLayout) {
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    const Image image = elf_image::unikernel(sample_manifest, sample_abi, layout);
    const auto manifest = solo5::manifest(image.span());
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(*manifest, sample_devices);
    const auto abi = solo5::abi(image.span());
    ASSERT_TRUE(abi) << abi.error();
    EXPECT_EQ(*abi, (solo5::Abi{Target::hvt, 2}));
  }
}

TEST(Solo5Reader, KeepsDeviceNamesAsStoredBeforeTheFirstNul) {
  // 67 characters plus the NUL fill the 68-byte name field exactly; the unterminated-name case
  // below fills all 68 bytes and is refused.
  const std::string longest(67, 'n');
  // Quote, backslash, a control byte and high bytes come back unchanged, neither escaped nor
  // rejected.
  const std::string unusual{"q\"\\\x01\x80\xff", 6};
  const Bytes desc = elf_image::manifest_desc({
      {longest, net},
      {unusual, block},
      {std::string("abc\0garbage", 11), block},  // bytes after the NUL are not part of the name
      {"", net},
  });
  const auto manifest = solo5::manifest(elf_image::unikernel(desc, sample_abi).span());
  ASSERT_TRUE(manifest) << manifest.error();
  const std::vector<solo5::Device> expected{{longest, DeviceType::net_basic},
                                            {unusual, DeviceType::block_basic},
                                            {"abc", DeviceType::block_basic},
                                            {"", DeviceType::net_basic}};
  EXPECT_EQ(manifest->devices, expected);
}

TEST(Solo5Reader, AcceptsEveryEntryCountUpToTheLimit) {
  // Zero devices is accepted because the hidden first entry still makes one entry. 63 devices make
  // 64 entries, the most accepted.
  for (std::size_t devices : {0, 1, 63}) {
    SCOPED_TRACE(devices);
    const Bytes desc = elf_image::manifest_desc(std::vector<elf_image::Device>(devices, {"d", net}));
    const auto manifest = solo5::manifest(elf_image::unikernel(desc, sample_abi).span());
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, 1u);
    EXPECT_EQ(manifest->devices.size(), devices);
  }
  // 64 devices plus the hidden entry give 65 entries, one past the limit; the message counts
  // entries, not devices.
  const Bytes too_many = elf_image::manifest_desc(std::vector<elf_image::Device>(64, {"d", net}));
  EXPECT_EQ(outcome(solo5::manifest(elf_image::unikernel(too_many, sample_abi).span())),
            "too many manifest entries (65)");
}

TEST(Solo5Reader, ReadsEveryAbiTarget) {
  struct Case {
    std::uint32_t target;
    Target expected;
    const char* name;
    std::uint32_t version;
  };
  // Targets 1 to 6 map in order onto the six Target values; the ABI cases below show that 0 and 7
  // are refused.
  const Case cases[] = {
      {1, Target::hvt, "hvt", 2},       {2, Target::spt, "spt", 2},
      {3, Target::virtio, "virtio", 1}, {4, Target::muen, "muen", 4},
      {5, Target::genode, "genode", 1}, {6, Target::xen, "xen", 1},
      {1, Target::hvt, "hvt", 0xFFFFFFFF},  // the version is not checked and stays unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto abi = solo5::abi(elf_image::unikernel(sample_manifest, elf_image::abi_desc(c.target, c.version)).span());
    ASSERT_TRUE(abi) << abi.error();
    EXPECT_EQ(abi->target, c.expected);
    EXPECT_EQ(solo5::target_name(abi->target), c.name);
    EXPECT_EQ(abi->version, c.version);
  }
}

TEST(Solo5Reader, NamesDeviceTypes) {
  EXPECT_EQ(solo5::device_type_name(DeviceType::block_basic), "BLOCK_BASIC");
  EXPECT_EQ(solo5::device_type_name(DeviceType::net_basic), "NET_BASIC");
}

// Descriptor fields, little-endian whatever the file's byte order.
void set32(Bytes& desc, std::size_t offset, std::uint32_t value) {
  elf_image::put(desc, offset, value, 4, Order::little);
}
// A 12-byte header followed by 104-byte entries, so entry(1) is 116 and entry(2) is 220.
constexpr std::size_t entry(std::size_t i) { return 12 + 104 * i; }

// damage edits a copy of a valid descriptor in place; expected is "ok" or the exact error text.
struct DescriptorCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  const char* expected;
};

TEST(Solo5Reader, ValidatesTheManifestDescriptor) {
  // Three entries: the hidden first one, "disk" and "net".
  const Bytes base = elf_image::manifest_desc({{"disk", block}, {"net", net}});
  // Three entries take 12 + 3 * 104 = 324 bytes, so counts 2 and 4 both disagree with 324, and
  // four extra bytes make 328. Within an entry, the cases place the name in bytes 0 to 67, the
  // type at 68, the parameters from 72, the binding at 88 and the attached flag at 96. The count
  // 0x80000001 is reported as 2147483649, so it is read unsigned and checked against the limit
  // before the size.
  const DescriptorCase cases[] = {
      {"intact", [](Bytes&) {}, "ok"},
      {"padding is not checked", [](Bytes& d) { set32(d, 0, 0xFFFFFFFF); }, "ok"},
      {"entry padding is not checked", [](Bytes& d) { d[entry(1) + 103] = std::byte{7}; }, "ok"},
      {"shorter than one entry", [](Bytes& d) { d.resize(12 + 103); }, "manifest too small"},
      {"empty", [](Bytes& d) { d.clear(); }, "manifest too small"},
      {"version 0", [](Bytes& d) { set32(d, 4, 0); }, "unsupported manifest version 0"},
      {"version 2", [](Bytes& d) { set32(d, 4, 2); }, "unsupported manifest version 2"},
      {"no entries", [](Bytes& d) { set32(d, 8, 0); }, "zero manifest entries"},
      {"65 entries", [](Bytes& d) { set32(d, 8, 65); }, "too many manifest entries (65)"},
      {"entry count with the top bit set", [](Bytes& d) { set32(d, 8, 0x80000001); },
       "too many manifest entries (2147483649)"},
      {"count below the size", [](Bytes& d) { set32(d, 8, 2); }, "unexpected manifest note size 324 for 2 entries"},
      {"count above the size", [](Bytes& d) { set32(d, 8, 4); }, "unexpected manifest note size 324 for 4 entries"},
      {"trailing bytes", [](Bytes& d) { d.resize(d.size() + 4); }, "unexpected manifest note size 328 for 3 entries"},
      {"unterminated name",
       [](Bytes& d) { std::fill_n(d.begin() + entry(1), 68, std::byte{'a'}); },
       "manifest entry 1: unterminated device name"},
      {"run-time device parameters", [](Bytes& d) { d[entry(2) + 72 + 15] = std::byte{1}; },
       "manifest entry 2: non-zero device parameters (u)"},
      {"host binding", [](Bytes& d) { d[entry(1) + 88] = std::byte{1}; },
       "manifest entry 1: non-zero host binding (b)"},
      {"attached", [](Bytes& d) { d[entry(2) + 96] = std::byte{1}; }, "manifest entry 2: non-zero attached flag"},
      {"device type 0", [](Bytes& d) { set32(d, entry(1) + 68, 0); }, "manifest entry 1: unknown device type 0"},
      {"device type 3", [](Bytes& d) { set32(d, entry(2) + 68, 3); }, "manifest entry 2: unknown device type 3"},
      {"hidden entry checked like the others", [](Bytes& d) { d[entry(0) + 96] = std::byte{1}; },
       "manifest entry 0: non-zero attached flag"},
      {"first entry is a device", [](Bytes& d) { set32(d, entry(0) + 68, block); },
       "manifest entry 0: expected RESERVED_FIRST"},
      {"first entry has a name", [](Bytes& d) { d[entry(0)] = std::byte{'x'}; },
       "manifest entry 0: expected RESERVED_FIRST"},
      {"first entry has bytes after its NUL", [](Bytes& d) { d[entry(0) + 67] = std::byte{'x'}; },
       "manifest entry 0: expected RESERVED_FIRST"},
      {"RESERVED_FIRST later", [](Bytes& d) { set32(d, entry(2) + 68, reserved_first); },
       "manifest entry 2: RESERVED_FIRST not as first entry"},
      {"entry checks come before placement checks",
       [](Bytes& d) {
         // Making entry 0 a net device is a placement fault, yet the error names entry 2's
         // binding, so every entry's own fields are checked before the first entry's placement.
         set32(d, entry(0) + 68, net);
         d[entry(2) + 88] = std::byte{1};
       },
       "manifest entry 2: non-zero host binding (b)"},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes desc = base;
    // Each case starts from a fresh copy of base, so damage never accumulates across cases.
    c.damage(desc);
    EXPECT_EQ(outcome(solo5::manifest(elf_image::unikernel(desc, sample_abi).span())), c.expected);
  }
}

TEST(Solo5Reader, ValidatesTheAbiDescriptor) {
  // The descriptor must be exactly 16 bytes. The target is at offset 0 and reserved0 at 8, and
  // byte 15 falls in reserved1, so a single high bit there is enough to refuse it.
  const DescriptorCase cases[] = {
      {"intact", [](Bytes&) {}, "ok"},
      {"15 bytes", [](Bytes& d) { d.resize(15); }, "ABI note size mismatch (15 bytes)"},
      {"20 bytes", [](Bytes& d) { d.resize(20); }, "ABI note size mismatch (20 bytes)"},
      {"empty", [](Bytes& d) { d.clear(); }, "ABI note size mismatch (0 bytes)"},
      {"target 0", [](Bytes& d) { set32(d, 0, 0); }, "unknown ABI target 0"},
      {"target 7", [](Bytes& d) { set32(d, 0, 7); }, "unknown ABI target 7"},
      {"reserved0", [](Bytes& d) { set32(d, 8, 1); }, "non-zero reserved0 in ABI note"},
      {"reserved1", [](Bytes& d) { d[15] = std::byte{0x80}; }, "non-zero reserved1 in ABI note"},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes desc = sample_abi;
    c.damage(desc);
    EXPECT_EQ(outcome(solo5::abi(elf_image::unikernel(sample_manifest, desc).span())), c.expected);
  }
}

TEST(Solo5Reader, FindsOnlySolo5NotesOfTheRightTypeAndSection) {
  using elf_image::Note;
  using elf_image::notes;
  using elf_image::Section;
  const Note manifest_note{elf_image::manifest_type, elf_image::solo5_name, sample_manifest};
  const Note abi_note{elf_image::abi_type, elf_image::solo5_name, sample_abi};
  // A note with another owner and type, which the reader must skip to reach the Solo5 note after
  // it.
  const Note foreign{3, std::string("GNU\0", 4), Bytes(20, std::byte{0xAB})};
  // Returns a copy of note with only its owner name replaced.
  const auto with_name = [](Note note, std::string name) {
    note.name = std::move(name);
    return note;
  };
  struct Case {
    const char* name;
    std::function<std::vector<Section>(Order)> sections;
    const char* manifest;
    const char* abi;
    bool named = false;  // only section lookup tells these apart: segments are searched by note type
  };
  // Owner names are compared byte for byte, including the NUL: "Solo5" without it, "Solo6", and
  // "Solo5" padded with extra NULs are all refused. Section names must match exactly, and a note
  // of the wrong type is not taken even from the right section.
  const Case cases[] = {
      {"a foreign note before ours",
       [&](Order o) {
         return std::vector<Section>{{".note.solo5.manifest", notes({foreign, manifest_note}, o)},
                                     {".note.solo5.abi", notes({foreign, foreign, abi_note}, o)}};
       },
       "ok", "ok"},
      {"only the decoy",
       [&](Order o) {
         return std::vector<Section>{{".note.solo5.not_openbsd", notes({elf_image::openbsd_decoy}, o)}};
       },
       "no Solo5 manifest note", "no Solo5 ABI note"},
      {"manifest only",
       [&](Order o) { return std::vector<Section>{{".note.solo5.manifest", notes({manifest_note}, o)}}; }, "ok",
       "no Solo5 ABI note"},
      {"another owner",
       [&](Order o) {
         return std::vector<Section>{{".note.solo5.manifest", notes({with_name(manifest_note, {"Solo6\0", 6})}, o)},
                                     {".note.solo5.abi", notes({with_name(abi_note, "Solo5")}, o)}};
       },
       "no Solo5 manifest note", "no Solo5 ABI note"},
      {"owner padded into its size",
       [&](Order o) {
         const Note padded = with_name(manifest_note, {"Solo5\0\0\0", 8});
         return std::vector<Section>{{".note.solo5.manifest", notes({padded}, o)}};
       },
       "no Solo5 manifest note", "no Solo5 ABI note"},
      {"types swapped",
       [&](Order o) {
         return std::vector<Section>{
             {".note.solo5.manifest", notes({{elf_image::abi_type, elf_image::solo5_name, sample_abi}}, o)},
             {".note.solo5.abi", notes({{elf_image::manifest_type, elf_image::solo5_name, sample_manifest}}, o)}};
       },
       "no Solo5 manifest note", "no Solo5 ABI note", true},
      {"section names that only look alike",
       [&](Order o) {
         return std::vector<Section>{{".note.solo5.manifest2", notes({manifest_note}, o)},
                                     {".note.solo5.ab", notes({abi_note}, o)}};
       },
       "no Solo5 manifest note", "no Solo5 ABI note", true},
      {"no note sections at all", [](Order) { return std::vector<Section>{}; }, "no Solo5 manifest note",
       "no Solo5 ABI note"},
  };
  for (const auto& [layout_name, layout] : layouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout_name);
      const Image image = elf_image::build(c.sections(layout.order), layout);
      // Without a section table, notes are found by type alone, so cases that differ only in
      // section names or in which section holds which type succeed there.
      const bool by_type = c.named && !layout.section_table;
      EXPECT_EQ(outcome(solo5::manifest(image.span())), by_type ? "ok" : c.manifest);
      EXPECT_EQ(outcome(solo5::abi(image.span())), by_type ? "ok" : c.abi);
    }
  }
}

TEST(Solo5Reader, RejectsWhatIsNotAnElf64File) {
  const Bytes valid = elf_image::unikernel(sample_manifest, sample_abi).bytes;
  // Copies the valid image with one byte replaced, to break a single identification field at a
  // time.
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes b = valid;
    b[at] = std::byte{value};
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
    const char* expected;
  };
  // Three bytes are too few for the magic, while 4 or 63 bytes pass the magic and fail on the
  // 64-byte ELF64 header. Byte 4 is the class, byte 5 the byte order, and bytes 9 to 15 are
  // identification padding.
  const Case cases[] = {
      {"empty", {}, "not an ELF file"},
      {"text", bytes_of("#!/bin/sh\n"), "not an ELF file"},
      {"part of the magic", Bytes(valid.begin(), valid.begin() + 3), "not an ELF file"},
      {"magic only", Bytes(valid.begin(), valid.begin() + 4), "truncated ELF header"},
      {"header cut short", Bytes(valid.begin(), valid.begin() + 63), "truncated ELF header"},
      {"ELF32", changed(4, 1), "not a 64-bit ELF file"},
      {"no class", changed(4, 0), "not a 64-bit ELF file"},
      {"no byte order", changed(5, 0), "unknown ELF byte order"},
      {"byte order 3", changed(5, 3), "unknown ELF byte order"},
      {"identification padding", changed(9, 1), "non-zero padding in the ELF identification"},
      {"last padding byte", changed(15, 0xFF), "non-zero padding in the ELF identification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header checks apply to both readers, so each case expects the same text from both.
    EXPECT_EQ(outcome(solo5::manifest(c.input)), c.expected);
    EXPECT_EQ(outcome(solo5::abi(c.input)), c.expected);
  }
}

// apply edits a built Image through the offsets it records, such as section_header, program_header
// and contents, so cases need not work out positions.
struct Damage {
  const char* name;
  Layout layout;
  std::function<void(Image&)> apply;
  const char* expected;  // the manifest lookup's outcome
};

// Header fields in the image's own byte order.
void set(Image& image, std::size_t offset, std::uint64_t value, std::size_t width) {
  // Unlike set32, this writes in the image's own byte order, which ELF header fields follow.
  elf_image::put(image.bytes, offset, value, width, image.order);
}

TEST(Solo5Reader, RejectsHeadersThatPointOutsideTheFile) {
  constexpr Layout both{Order::little, true, true};
  // Wraparound cases put offsets near 2^64. For example, a section table at max64 - 63 plus one
  // 64-byte header sums to exactly 2^64, which wraps to 0, and the expected error shows the bound
  // check does not pass on that wrapped sum.
  constexpr Layout big{Order::big, true, true};
  // No section table, so the manifest lookup goes through the program headers.
  constexpr Layout segments{Order::little, false, true};
  // Section 0 of the image is the manifest, section 3 the name table.
  const Damage cases[] = {
      {"section table past the end", both, [](Image& i) { set(i, 0x28, i.bytes.size(), 8); },
       "section header table extends past the end of the file"},
      {"section table offset wraps around", big, [](Image& i) { set(i, 0x28, max64 - 63, 8); },
       "section header table extends past the end of the file"},
      {"section count past the end", both, [](Image& i) { set(i, 0x3C, 0xFFFF, 2); },
       "section header table extends past the end of the file"},
      {"section header size", both, [](Image& i) { set(i, 0x3A, 40, 2); }, "unexpected section header size 40"},
      {"name table index = count", both, [](Image& i) { set(i, 0x3E, 5, 2); },
       "section name table index out of range"},
      {"extended name table index", both, [](Image& i) { set(i, 0x3E, 0xFFFF, 2); },
       "section name table index out of range"},
      {"name table past the end", both, [](Image& i) { set(i, i.section_header(3) + 32, i.bytes.size(), 8); },
       "section name table extends past the end of the file"},
      {"name table offset wraps around", big,
       [](Image& i) { set(i, i.section_header(3) + 24, max64 - 7, 8); },
       "section name table extends past the end of the file"},
      {"name past the name table", both, [](Image& i) { set(i, i.section_header(0), i.shstrtab_size, 4); },
       "section name outside the section name table"},
      {"name running off the name table", both,
       [](Image& i) {
         // The name table's last byte becomes 'x' and section 0's name starts there, so no NUL
         // follows inside the table.
         i.bytes[i.shstrtab + i.shstrtab_size - 1] = std::byte{'x'};
         set(i, i.section_header(0), i.shstrtab_size - 1, 4);
       },
       "unterminated section name"},
      {"manifest section is not a note", both, [](Image& i) { set(i, i.section_header(0) + 4, 1, 4); },
       "section .note.solo5.manifest is not a note section"},
      {"manifest section past the end", both, [](Image& i) { set(i, i.section_header(0) + 24, i.bytes.size(), 8); },
       "section .note.solo5.manifest extends past the end of the file"},
      {"manifest section size past the end", big, [](Image& i) { set(i, i.section_header(0) + 32, max64, 8); },
       "section .note.solo5.manifest extends past the end of the file"},
      {"manifest section offset wraps around", both,
       [](Image& i) { set(i, i.section_header(0) + 24, max64 - 3, 8); },
       "section .note.solo5.manifest extends past the end of the file"},
      {"section shorter than a note header", both, [](Image& i) { set(i, i.section_header(0) + 32, 8, 8); },
       "truncated note header"},
      {"descriptor past its section, not the file", both,
       [](Image& i) { set(i, i.contents[0] + 4, 12 + 104 * 4 + 4, 4); }, "truncated note"},
      {"huge descriptor size", big, [](Image& i) { set(i, i.contents[0] + 4, 0xFFFFFFFF, 4); }, "truncated note"},
      {"huge name size", both, [](Image& i) { set(i, i.contents[0], 0xFFFFFFFF, 4); }, "truncated note"},
      {"no name table: segments are used", both, [](Image& i) { set(i, 0x3E, 0, 2); }, "ok"},
      {"program table past the end", segments, [](Image& i) { set(i, 0x20, i.bytes.size(), 8); },
       "program header table extends past the end of the file"},
      {"program table offset wraps around", segments, [](Image& i) { set(i, 0x20, max64, 8); },
       "program header table extends past the end of the file"},
      {"program header count past the end", segments, [](Image& i) { set(i, 0x38, 0xFFFF, 2); },
       "program header table extends past the end of the file"},
      {"program header size", segments, [](Image& i) { set(i, 0x36, 64, 2); }, "unexpected program header size 64"},
      {"note segment past the end", segments, [](Image& i) { set(i, i.program_header(0) + 8, max64 - 4, 8); },
       "note segment extends past the end of the file"},
      {"note segment size past the end", segments,
       [](Image& i) { set(i, i.program_header(0) + 32, i.bytes.size(), 8); },
       "note segment extends past the end of the file"},
      {"descriptor past its segment", segments, [](Image& i) { set(i, i.contents[0] + 4, 12 + 104 * 4 + 4, 4); },
       "truncated note"},
      {"segment too small for a Solo5 note is skipped", segments,
       [](Image& i) { set(i, i.program_header(0) + 32, 19, 8); }, "no Solo5 manifest note"},
      {"no program headers", segments, [](Image& i) { set(i, 0x38, 0, 2); }, "no Solo5 manifest note"},
  };
  // Only the manifest lookup is checked. A descriptor size of 12 + 104 * 4 + 4 = 432 is four bytes
  // past the 428-byte manifest descriptor, which shows that a note is bounded by its section or
  // segment, not by the file. A zero name table index falls back to segments. A too-small segment
  // or zero program headers give "no note" rather than an error.
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = elf_image::unikernel(sample_manifest, sample_abi, c.layout);
    c.apply(image);
    EXPECT_EQ(outcome(solo5::manifest(image.span())), c.expected);
  }
}

// Each prefix is copied into a buffer of exactly its size, so that the
// sanitizer build catches any read past the end.
TEST(Solo5Reader, TruncatedFilesGiveErrorsOrTheRightNotes) {
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    const Bytes whole = elf_image::unikernel(sample_manifest, sample_abi, layout).bytes;
    // Every prefix from 0 bytes up to one byte short of the whole image is tried.
    for (std::size_t size = 0; size < whole.size(); ++size) {
      const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      const auto manifest = solo5::manifest(prefix);
      const auto abi = solo5::abi(prefix);
      if (layout.section_table) {
        // The section table comes last, so any cut damages it.
        EXPECT_FALSE(manifest) << size;
        EXPECT_FALSE(abi) << size;
      }
      // Without a section table some prefixes may still hold both notes; whatever is returned then
      // must equal the full image's result.
      if (manifest) {
        EXPECT_EQ(*manifest, sample_devices) << size;
      }
      if (abi) {
        EXPECT_EQ(*abi, (solo5::Abi{Target::hvt, 2})) << size;
      }
    }
  }
}

TEST(Solo5Reader, SurvivesAnyCorruptedByte) {
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    const Bytes whole = elf_image::unikernel(sample_manifest, sample_abi, layout).bytes;
    for (std::size_t at = 0; at < whole.size(); ++at) {
      // Five values per byte: zero, one, both sides of the top bit, and all ones.
      for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        Bytes damaged = whole;
        damaged[at] = std::byte{value};
        const auto manifest = solo5::manifest(damaged);
        if (manifest) {
          // Apart from completing without a crash, the only rule checked is the 63-device limit;
          // any ABI outcome is accepted, so its result is discarded.
          EXPECT_LE(manifest->devices.size(), 63u);
        }
        (void)solo5::abi(damaged);
      }
    }
  }
}

}  // namespace
