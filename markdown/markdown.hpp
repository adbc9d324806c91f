#pragma once
// README rendering: strict CommonMark to HTML, with heading anchors, an
// optional shift of top-level heading levels, and a safe mode for text that
// uploaders control.
#include <optional>
#include <string>
#include <string_view>

namespace markdown {

// `heading_shift` adds to the level of every top-level heading, clamped to
// 1..6 for "#" headings and 1..2 for underlined ones; nested headings keep
// theirs. In safe mode raw HTML becomes a fixed comment. Link, image and
// autolink destinations that `is_unsafe_destination` rejects are emptied in
// both modes.
std::string md_to_html(std::string_view markdown, std::optional<int> heading_shift = std::nullopt,
                       bool safe = true);

// True for destinations starting, in any letter case, with "javascript:",
// "vbscript:", "file:" or "data:"; a "data:" one passes only when its media
// type (up to the first ";" or ",") is exactly image/gif, image/png,
// image/jpeg or image/webp and a "," follows somewhere.
bool is_unsafe_destination(std::string_view url);

}  // namespace markdown
