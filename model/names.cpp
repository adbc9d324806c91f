#include "model/names.hpp"

#include <algorithm>
#include <array>

#include "db/vardek_db.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/text.hpp"

namespace model {

namespace {

// C0 controls (NUL included) and DEL.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Unicode's bidirectional formatting characters, in UTF-8.
bool has_bidi_control(std::string_view text) {
  static constexpr std::array<std::string_view, 12> controls = {
      "\xd8\x9c",                                                              // U+061C ALM
      "\xe2\x80\x8e",         "\xe2\x80\x8f",                                    // U+200E LRM, U+200F RLM
      "\xe2\x80\xaa",         "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad",  // U+202A..U+202D
      "\xe2\x80\xae",                                                          // U+202E RLO
      "\xe2\x81\xa6",         "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9",  // U+2066..U+2069
  };
  return std::any_of(controls.begin(), controls.end(),
                     [&](std::string_view c) { return text.find(c) != std::string_view::npos; });
}

// Shown on pages and in logs without garbling or reordering them.
bool is_displayable_name(std::string_view name) { return !has_control_character(name) && !has_bidi_control(name); }

}  // namespace

bool is_valid_platform_name(std::string_view name) { return is_displayable_name(name); }

std::optional<std::string> bad_upload_path(std::string_view path) {
  if (path.starts_with('/')) return "a leading \"/\"";
  if (has_control_character(path)) return "a control character";
  for (std::string_view segment : base::split(path, '/')) {
    if (segment.empty()) return "an empty segment";
    if (segment == "." || segment == "..") return "a " + base::quoted(segment) + " segment";
  }
  return std::nullopt;
}

bool is_valid_job_name(std::string_view name) {
  static constexpr std::string_view database = vardek_db::database_file;
  // The name is a directory's: one path component, as long as file systems
  // allow one (NAME_MAX).
  constexpr std::size_t longest = 255;
  if (name.empty() || name.size() > longest || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || !is_displayable_name(name))
    return false;
  if (name == "_artifacts" || name == "_staging" || name == "_cache" || name == database) return false;
  // SQLite's journal, WAL and shared-memory files sit beside the database.
  return !(name.starts_with(database) && name.size() > database.size() && name[database.size()] == '-');
}

}  // namespace model
