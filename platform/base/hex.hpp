#pragma once
// Lower-case hexadecimal printing and strict parsing of byte strings.
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string hex_encode(std::string_view bytes);
// Accepts an even number of hexadecimal digits of either case; nothing else.
std::optional<std::string> hex_decode(std::string_view text);
int hex_digit_value(char c);  // -1 when c is no hexadecimal digit
// A SHA-256 digest as file names in the data directory write it: 64
// lower-case hexadecimal digits.
bool is_lower_hex_digest(std::string_view text);

}  // namespace base
