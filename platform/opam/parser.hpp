#pragma once
// Parser of the opam file format into the value tree of syntax.hpp.
//
// Besides the grammar it applies the rules about a top-level `opam-version`
// item: one announcing 2.1 or later must come first and cannot be repeated,
// and a file whose first item announces a format newer than 2.1 is not held to
// the grammar after that item: it then parses as that one item, so that the
// reader can reject it by its version.
#include <expected>
#include <string_view>

#include "platform/opam/lexer.hpp"
#include "platform/opam/syntax.hpp"

namespace opam {

// Deeper nesting than this is refused, so that no input can exhaust the stack
// of the parser or of the functions that walk the tree.
inline constexpr int kMaxDepth = 512;

std::expected<File, ParseError> parse(std::string_view text);

// One value on its own, e.g. `"a" {>= "1"} | "b"`.
std::expected<Value, ParseError> parse_value(std::string_view text);

}  // namespace opam
