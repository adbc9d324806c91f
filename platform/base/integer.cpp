/*
 * Parses a whole string as a 64-bit integer: sign, optional base prefix, then digits accumulated
 * in an unsigned magnitude under an overflow check, a range limit for unprefixed numbers, and a
 * final two's complement negation.
 */
#include "platform/base/integer.hpp"

#include <limits>

#include "platform/base/hex.hpp"

namespace base {

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  unsigned base = 10;
  bool prefixed = false;
  // A prefix needs a "0" followed by a letter, so "0" alone stays decimal; "0u" keeps base 10 but,
  // being prefixed, allows the full unsigned range.
  if (i + 1 < text.size() && text[i] == '0') {
    switch (text[i + 1]) {
      case 'x': case 'X': base = 16; prefixed = true; break;
      case 'o': case 'O': base = 8; prefixed = true; break;
      case 'b': case 'B': base = 2; prefixed = true; break;
      case 'u': case 'U': prefixed = true; break;
      default: break;
    }
    if (prefixed) i += 2;
  }
  auto digit = [base](char c) -> int {
    int d = hex_digit_value(c);
    return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
  };
  // The first digit is required; "_" may only follow digits.
  if (i >= text.size() || digit(text[i]) < 0) return std::nullopt;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size(); ++i) {
    if (text[i] == '_') continue;
    const int d = digit(text[i]);
    if (d < 0) return std::nullopt;
    // Stops before magnitude * base + d could pass 2^64 - 1.
    if (magnitude > (max - static_cast<unsigned>(d)) / base) return std::nullopt;
    magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  // Unprefixed values reach -2^63 but only 2^63 - 1 upward, so "-9223372036854775808" is accepted.
  if (!prefixed && magnitude > (negative ? limit : limit - 1)) return std::nullopt;
  // Two's complement without overflow: the pattern, negated when asked.
  const std::uint64_t pattern = negative ? ~magnitude + 1 : magnitude;
  return static_cast<std::int64_t>(pattern);
}

}  // namespace base
