#pragma once
// The DER form of build records. An `exec` travels as the [0] alternative of
// a CHOICE whose [1] alternative (NULL) is reserved and never a build.
// Decoding is strict DER and copies each text and file content exactly once
// out of the input.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/vardek.hpp"

namespace vardek {

std::string encode_exec(const exec& e);

namespace asn {

// Fails with one line of text: "trailing bytes", "couldn't decode UUID",
// "INTEGER: int overflow: ...", the path error, or a text naming the element
// that breaks the schema.
std::expected<exec, std::string> decode_exec(std::string_view bytes);

// The console list alone (SEQUENCE OF SEQUENCE { delta, data }), the form in
// which older databases store it.
std::string console_to_str(const std::vector<console_line>& console);
std::expected<std::vector<console_line>, std::string> decode_console(std::string_view bytes);

}  // namespace asn
}  // namespace vardek
