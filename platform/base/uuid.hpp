#pragma once
// UUIDs: 16 bytes, parsed from the 8-4-4-4-12 text in either letter case,
// printed in lower case.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const Uuid&) const = default;
};

// Parses exactly 36 characters of canonical text; nothing else is accepted.
std::optional<Uuid> parse_uuid(std::string_view text);
// Canonical lower-case 36-character text.
std::string to_string(const Uuid& u);
// A random version-4 UUID from the operating system's secure generator.
Uuid uuid_v4();

}  // namespace base
