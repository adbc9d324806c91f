/*
 * Percent-encodes every byte outside a Charset as upper-case %XX and decodes %XX sequences
 * leniently, keeping any "%" that does not start one as it is.
 */
#include "url/pct.hpp"

#include "platform/base/hex.hpp"

namespace url::pct {

std::string encode(std::string_view text, const Charset& keep) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep.keeps(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      // A space, 0x20, becomes "%20"; a byte 0xE9 becomes "%E9".
      out += digits[b >> 4];
      out += digits[b & 0xF];
    }
  }
  return out;
}

std::string decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = base::hex_digit_value(text[i + 1]);
      const int lo = base::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2f" gives 2 * 16 + 15 = 47, a "/". A decoded "+" from "%2B" skips the plus_as_space
        // step because of the continue.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

}  // namespace url::pct
