/*
 * Turns line-based key/value texts into ordered maps and compares two such maps. parse_env and
 * parse_pkgs share one line splitter and differ only in the separator tried when a line has no
 * "=". compare_env and compare_pkgs parse both texts the same way and pass the two maps to
 * diff_map.
 */
#include "model/compare.hpp"

#include <optional>

namespace model {

namespace {

// `fallback` is the separator tried when a line has no "=".
KeyValues parse_lines(std::string_view text, std::optional<char> fallback) {
  KeyValues out;
  std::size_t start = 0;
  // Every piece counts as a line, so "a=1\n" gives two entries: "a" with value "1", and the empty
  // key "" with an empty value from the piece after the last line feed.
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t sep = line.find('=');
    // The fallback is only tried when there is no "=", so "a-b=c" still splits at "=" into key
    // "a-b" and value "c".
    if (sep == std::string_view::npos && fallback) sep = line.find(*fallback);
    if (sep == std::string_view::npos)
      out.insert_or_assign(std::string(line), std::string());
    else
      out.insert_or_assign(std::string(line.substr(0, sep)), std::string(line.substr(sep + 1)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

KeyValues parse_env(std::string_view text) { return parse_lines(text, std::nullopt); }

KeyValues parse_pkgs(std::string_view text) { return parse_lines(text, '-'); }

KeyValueDiff diff_map(const KeyValues& left, const KeyValues& right) {
  KeyValueDiff out;
  // Both passes walk a std::map in key order, which keeps each list ascending. A changed entry
  // keeps the left value first and the right value second.
  for (const auto& [key, value] : right)
    if (!left.contains(key)) out.only_right.push_back({key, value});
  for (const auto& [key, value] : left) {
    auto other = right.find(key);
    if (other == right.end())
      out.only_left.push_back({key, value});
    else if (other->second != value)
      out.changed.push_back({key, value, other->second});
  }
  return out;
}

KeyValueDiff compare_env(std::string_view left, std::string_view right) {
  return diff_map(parse_env(left), parse_env(right));
}

KeyValueDiff compare_pkgs(std::string_view left, std::string_view right) {
  return diff_map(parse_pkgs(left), parse_pkgs(right));
}

}  // namespace model
