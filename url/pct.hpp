#pragma once
// Percent-encoding with caller-chosen sets of bytes left as they are, and a
// lenient decoder for request text.
#include <array>
#include <string>
#include <string_view>

namespace url::pct {

// The bytes that stay unencoded; everything else becomes %XX (upper case).
class Charset {
 public:
  // ASCII letters and digits plus the given bytes.
  constexpr explicit Charset(std::string_view extra) {
    for (unsigned c = 0; c < 256; ++c)
      keep_[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (char c : extra) keep_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool keeps(char c) const { return keep_[static_cast<unsigned char>(c)]; }
  // The same set without the given bytes.
  constexpr Charset without(std::string_view bytes) const {
    Charset r = *this;
    for (char c : bytes) r.keep_[static_cast<unsigned char>(c)] = false;
    return r;
  }

 private:
  std::array<bool, 256> keep_{};
};

// A path segment: RFC 3986 pchar, so "/", "%", "?", "#", spaces and every
// byte from 0x80 are encoded.
inline constexpr Charset segment_chars{"-._~!$&'()*+,;=:@"};
// Query values keep "/" and "?" but encode the bytes that would split or
// re-read the query: "&", ";", "+" and the value separator ",".
inline constexpr Charset query_value_chars{"-._~!$'()*=:@/?"};
inline constexpr Charset query_key_chars = query_value_chars.without("=");

std::string encode(std::string_view text, const Charset& keep);

// Decodes %XX sequences of either case; a "%" that does not start one stays
// as it is, since request targets are taken as sent. With plus_as_space, "+"
// reads as a space (form encoding of query strings).
std::string decode(std::string_view text, bool plus_as_space);

}  // namespace url::pct
