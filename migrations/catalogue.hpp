#pragma once
// Every migration and fixup, ordered by their date-based identifiers: the
// order of the tool's commands and the order a database goes forward in.
#include <variant>
#include <vector>

#include "migrations/framework.hpp"

namespace migrations::catalogue {

using Entry = std::variant<Migration, Fixup>;

const std::vector<Entry>& entries();
// The migrations alone, in version order.
std::vector<const Migration*> migrations();

}  // namespace migrations::catalogue
