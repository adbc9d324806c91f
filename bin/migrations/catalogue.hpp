#pragma once
// Every migration and fixup, ordered by their date-based identifiers: the
// order of the tool's commands and the order a database goes forward in.
#include <variant>
#include <vector>

#include "bin/migrations/grej.hpp"

namespace catalogue {

using Entry = std::variant<grej::Migration, grej::Fixup>;

const std::vector<Entry>& entries();
// The migrations alone, in version order.
std::vector<const grej::Migration*> migrations();

}  // namespace catalogue
