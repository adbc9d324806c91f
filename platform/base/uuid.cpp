/*
 * Reads, writes and generates 16-byte UUIDs in the 8-4-4-4-12 text form, with hyphens at offsets
 * 8, 13, 18 and 23 and two hex digits per byte.
 */
#include "platform/base/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "platform/base/hex.hpp"

namespace base {

namespace {
constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t out = 0;
  for (std::size_t i = 0; i < 36;) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    // The last hex pair starts at 34, so text[i + 1] stays within the 36 characters.
    if (hi < 0 || lo < 0 || is_hyphen_position(i + 1)) return std::nullopt;
    u.bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string to_string(const Uuid& u) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(36, '-');
  for (std::size_t i = 0, at = 0; i < 16; ++i, at += 2) {
    // Skips the hyphen before bytes 4, 6, 8 and 10, at text offsets 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    s[at] = digits[u.bytes[i] >> 4];
    s[at + 1] = digits[u.bytes[i] & 15];
  }
  return s;
}

Uuid uuid_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1)
    throw std::runtime_error("random generator failed");
  // Sets the high nibble of byte 6 to 4, the version.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to 10, the variant.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace base
