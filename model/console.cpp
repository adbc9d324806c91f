#include "model/console.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "model/error.hpp"
#include "platform/base/quote.hpp"
#include "platform/log/log.hpp"

namespace model {

namespace {

// "<seconds>" as nanoseconds: decimal digits with an optional fraction,
// read exactly so that the millisecond text of the file survives; digits
// past the ninth are cut off.
std::optional<std::int64_t> nanoseconds_of_seconds(std::string_view text) {
  constexpr std::int64_t ns_per_s = 1'000'000'000;
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  constexpr std::int64_t max_seconds = (std::numeric_limits<std::int64_t>::max() - (ns_per_s - 1)) / ns_per_s;
  std::int64_t seconds = 0;
  for (char c : whole) {
    seconds = seconds * 10 + (c - '0');
    if (seconds > max_seconds) return std::nullopt;
  }
  std::int64_t sub = 0;
  for (std::size_t i = 0; i < 9; ++i) sub = sub * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return seconds * ns_per_s + sub;
}

}  // namespace

std::string console_file(const std::vector<vardek::console_line>& console) {
  std::string out;
  for (auto it = console.rbegin(); it != console.rend(); ++it)
    out += fmt::format("{:.3f}s:{}\n", static_cast<double>(it->delta) / 1e9, it->text);
  return out;
}

namespace {

// The walk shared by both parsers; with strict set, a bad time ends it.
Result<std::vector<vardek::console_line>> parse_console(std::string_view text, bool strict) {
  std::vector<vardek::console_line> lines;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t newline = std::min(text.find('\n', begin), text.size());
    const std::string_view piece = text.substr(begin, newline - begin);
    begin = newline + 1;

    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      if (!piece.empty()) logging::warn(log_source(), "Unexpected console line {}", base::quoted(piece));
      continue;
    }
    if (colon == 0) {
      logging::warn(log_source(), "console line starting with colon {}", base::quoted(piece));
      continue;
    }
    // The character before the colon is the unit the file writes, "s".
    const auto delta = nanoseconds_of_seconds(piece.substr(0, colon - 1));
    if (!delta) {
      logging::warn(log_source(), "Unexpected console line {}", base::quoted(piece));
      if (strict) return message(fmt::format("console line {} has no valid time", base::quoted(piece)));
      continue;
    }
    lines.push_back({*delta, std::string(piece.substr(colon + 1))});
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace

std::vector<vardek::console_line> console_of_string(std::string_view text) {
  // Only the strict walk fails.
  return *parse_console(text, false);
}

Result<std::vector<vardek::console_line>> console_of_string_strict(std::string_view text) {
  return parse_console(text, true);
}

}  // namespace model
