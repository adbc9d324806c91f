#pragma once
// Reading integers in the usual syntax of query parameters and version
// directory names: an optional sign, then decimal, or 0x/0o/0b (hexadecimal,
// octal, binary) or 0u (unsigned decimal) prefixes, "_" between digits.
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// The whole text must be a number. Without a prefix the value must fit a
// signed 64-bit integer; with one, any 64-bit pattern is accepted (large
// hexadecimal values wrap to negative), negated after "-".
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace base
