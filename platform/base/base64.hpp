#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding). The decoder is strict:
// the only accepted input is what the encoder produces, so two different
// texts never decode to the same bytes.
#include <expected>
#include <string>
#include <string_view>

namespace base {

std::string base64_encode(std::string_view bytes);

// Fails on a length that is not a multiple of four, a byte outside the
// alphabet, padding anywhere but at the end or more than two "=", and
// non-zero bits in the unused part of the last group. The error names the
// offset, never the input's bytes, so that it can be logged.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace base
