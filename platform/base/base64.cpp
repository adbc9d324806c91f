/*
 * Standard base64 over byte strings: the encoder packs each three bytes into a 24-bit value and
 * writes four 6-bit digits from the alphabet, padding a short last group with "=". The decoder
 * reverses this through a 256-entry table built at compile time and rejects anything the encoder
 * could not have written.
 */
#include "platform/base/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace base {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 except the 64 alphabet characters, which map to their position, so "=" and
// every other byte read as invalid.
constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto sextet = decoding_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    // One leftover byte gives two digits and "==", two give three digits and "="; for example "M"
    // encodes to "TQ==".
    std::uint32_t v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  std::size_t padding = 0;
  // Only the last two characters decide the padding; an "=" anywhere earlier reaches the table
  // lookup and fails there.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    bool last = group + 4 == text.size();
    std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t at = group + k;
      if (k < digits) {
        std::int8_t d = sextet[static_cast<unsigned char>(text[at])];
        if (d < 0) return std::unexpected(fmt::format("invalid base64 character at offset {}", at));
        v = v << 6 | static_cast<std::uint32_t>(d);
      } else {
        // Missing digits shift in as zeros, so the group's bytes keep their places in the top 24
        // bits of v.
        v <<= 6;
      }
    }
    // The bits that no output byte takes must be zero, or two texts would
    // decode alike.
    if ((digits == 2 && (v & 0xffff) != 0) || (digits == 3 && (v & 0xff) != 0))
      return std::unexpected(fmt::format("non-zero padding bits at offset {}", group + digits - 1));
    out.push_back(static_cast<char>(v >> 16));
    if (digits >= 3) out.push_back(static_cast<char>(v >> 8));
    if (digits == 4) out.push_back(static_cast<char>(v));
  }
  return out;
}

}  // namespace base
