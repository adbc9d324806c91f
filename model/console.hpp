#pragma once
// The console file of a stored build: one line per console line, oldest
// first, each "<seconds>s:<text>" with the seconds since the build started
// printed with three decimals.
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"
#include "records/vardek.hpp"

namespace model {

// The file's text for a record's console, which holds the newest line first.
std::string console_file(const std::vector<vardek::console_line>& console);
// The lines of a console file, newest first. Lines without a colon and lines
// starting with one are logged and skipped.
std::vector<vardek::console_line> parse_console(std::string_view text);
// As parse_console, except that a line whose time does not read as a
// number, which would silently drop out of a record, fails with a Msg
// naming the line.
Result<std::vector<vardek::console_line>> parse_console_strict(std::string_view text);
// Reads every line or fails, naming the first that does not read (a blank
// line, one without a time, one starting with a colon); negative times, which
// console_file writes for a clock that went back, read. What console_file
// wrote comes back entry for entry, to the millisecond.
Result<std::vector<vardek::console_line>> parse_console_exact(std::string_view text);

}  // namespace model
