#pragma once
// opam's "effectively equal" comparison of two opam files: equal when the
// parts that matter for building and installing a package are equal.
// Descriptions, maintainers, `x-` fields, flags, layout, comments and field
// order do not count; nor does a field that fails to parse.
#include <string>

#include "platform/opam/syntax.hpp"

namespace opam {

bool effectively_equal(const File& a, const File& b);

// The normal form the comparison uses, one line per counted field; for
// reports and tests.
std::string effective_part(const File& file);

}  // namespace opam
