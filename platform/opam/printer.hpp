#pragma once
// Printer of the opam file format. The output depends only on the tree, and
// parsing it gives the same tree back. Lines are kept within 77 columns where
// the layout allows, as opam's own printer does.
#include <string>
#include <string_view>

#include "platform/opam/syntax.hpp"

namespace opam {

// A string atom: `"…"`, or `"""…"""` when the text holds a line feed.
std::string print_string(std::string_view text);

// A value on one line (apart from line feeds inside triple-quoted strings).
// Parentheses are added where a hand-built tree would otherwise read back
// with a different grouping.
std::string print_value(const Value& value);

// Items one per line, sections indented by 2, lists laid out within the
// width; ends with a line feed unless there are no items.
std::string print_file(const File& file);
std::string print_items(const Items& items, int indent);

// The items reordered as opam orders an opam file's fields: the known fields in
// their canonical order, then sections (`url` first, then by kind and label),
// then `x-` fields by name, then other fields by name. Fields of `url` and
// `extra-source` sections go `src`, `checksum`, `mirrors`, `subpath`, then the
// rest by name. The order among items with the same key is kept.
File canonical_order(File file);

}  // namespace opam
