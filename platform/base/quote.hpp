#pragma once
// The "%S" form of a text: in double quotes, with the escapes of OCaml's
// String.escaped applied byte by byte.
#include <string>
#include <string_view>

namespace base {

std::string escaped(std::string_view text);  // without the quotes
std::string quoted(std::string_view text);   // "\"" + escaped(text) + "\""

// A text for a terminal or a log: valid UTF-8 as it is, and the escapes above
// for "\\", the control characters (C0, DEL, C1) and every byte that is not
// part of a valid UTF-8 sequence, so that nothing in it can move the cursor,
// ring or change the terminal. `quoted_utf8` puts it in double quotes and
// escapes '"' too.
std::string escaped_utf8(std::string_view text);
std::string quoted_utf8(std::string_view text);

}  // namespace base
