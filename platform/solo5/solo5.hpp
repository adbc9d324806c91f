#pragma once
// Reader of the two Solo5 notes of an ELF64 unikernel binary: the device
// manifest and the ABI note. It reads straight from the bytes it is given
// (usually a read-only mapping of the file) and checks every offset against
// them, so a truncated or hostile file yields an error text, never a read
// past the end.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace solo5 {

enum class DeviceType : std::uint32_t { block_basic = 1, net_basic = 2 };

struct Device {
  std::string name;  // the bytes before the first NUL; not necessarily ASCII
  DeviceType type;
  friend bool operator==(const Device&, const Device&) = default;
};

// The devices in declaration order; the hidden first entry is not one of them.
struct Manifest {
  std::uint32_t version = 0;
  std::vector<Device> devices;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

enum class Target : std::uint32_t { hvt = 1, spt = 2, virtio = 3, muen = 4, genode = 5, xen = 6 };

struct Abi {
  Target target;
  std::uint32_t version;
  friend bool operator==(const Abi&, const Abi&) = default;
};

std::string_view device_type_name(DeviceType type);  // "BLOCK_BASIC", "NET_BASIC"
std::string_view target_name(Target target);         // "hvt", "spt", ...

// Both look the note up by section name, or in the PT_NOTE segments when the
// file has no named sections. Anything that is not an ELF64 file, lacks the
// note or carries an invalid one gives an error text.
std::expected<Manifest, std::string> manifest(std::span<const std::byte> elf);
std::expected<Abi, std::string> abi(std::span<const std::byte> elf);

}  // namespace solo5
