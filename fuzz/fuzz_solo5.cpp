// The Solo5 note reader on arbitrary bytes: an error text or the notes,
// never a read outside the input (AddressSanitizer watches). The input is
// copied into a buffer of its exact size so that a read past its end is one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "fuzz/check.hpp"
#include "platform/solo5/solo5.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<std::byte[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::span<const std::byte> elf(copy.get(), size);
  if (auto m = solo5::manifest(elf)) {
    for (const auto& d : m->devices) {
      fuzz::check(d.name.find('\0') == std::string::npos, "a device name holds a NUL");
      (void)solo5::device_type_name(d.type);
    }
  }
  if (auto a = solo5::abi(elf)) (void)solo5::target_name(a->target);
  return 0;
}
