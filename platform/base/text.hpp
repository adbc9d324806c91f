#pragma once
// Small text helpers shared by the parsers of headers, paths and options.
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The pieces between the separators, empty ones included: "a,,b" gives
// "a", "", "b"; "" gives one empty piece. The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char sep);
// Without leading and trailing spaces and tabs.
std::string_view trim_blanks(std::string_view text);
// ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);
// What follows the last "/" of a path (all of it when there is none).
std::string_view last_segment(std::string_view path);
// The last extension of the last segment: from its last "." that follows at
// least one other character ("a.tar.gz" gives ".gz", ".profile" none).
std::string_view last_extension(std::string_view path);

}  // namespace base
