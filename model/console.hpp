#pragma once
// The console file of a stored build: one line per console line, oldest
// first, each "<seconds>s:<text>" with the seconds since the build started
// printed with three decimals.
#include <string>
#include <string_view>
#include <vector>

#include "records/vardek.hpp"

namespace model {

// The file's text for a record's console, which holds the newest line first.
std::string console_file(const std::vector<vardek::console_line>& console);
// The lines of a console file, newest first. Lines without a colon and lines
// starting with one are logged and skipped.
std::vector<vardek::console_line> console_of_string(std::string_view text);

}  // namespace model
