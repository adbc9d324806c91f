#pragma once
// The "%S" form of a text: in double quotes, with the escapes of OCaml's
// String.escaped applied byte by byte.
#include <string>
#include <string_view>

namespace base {

std::string escaped(std::string_view text);  // without the quotes
std::string quoted(std::string_view text);   // "\"" + escaped(text) + "\""

}  // namespace base
