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

// "<seconds>" as nanoseconds: decimal digits with an optional fraction (and,
// when allowed, a leading minus), read exactly so that the millisecond text
// of the file survives; digits past the ninth are cut off.
std::optional<std::int64_t> nanoseconds_of_seconds(std::string_view text, bool allow_negative) {
  constexpr std::int64_t ns_per_s = 1'000'000'000;
  const bool negative = allow_negative && text.starts_with('-');
  if (negative) text.remove_prefix(1);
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
  return negative ? -(seconds * ns_per_s + sub) : seconds * ns_per_s + sub;
}

}  // namespace

std::string console_file(const std::vector<vardek::console_line>& console) {
  std::string out;
  for (auto it = console.rbegin(); it != console.rend(); ++it)
    out += fmt::format("{:.3f}s:{}\n", static_cast<double>(it->delta) / 1e9, it->text);
  return out;
}

namespace {

enum class Reading {
  lenient,           // lines that do not read are logged and skipped
  refuse_bad_times,  // as lenient, but a time that is no number fails
  every_line,        // any line that does not read fails; negative times read
};

std::unexpected<Error> bad_time(std::string_view piece) {
  return message(fmt::format("console line {} has no valid time", base::quoted(piece)));
}

// The walk shared by the parsers.
Result<std::vector<vardek::console_line>> read_console_lines(std::string_view text, Reading reading) {
  const bool every_line = reading == Reading::every_line;
  std::vector<vardek::console_line> lines;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t newline = std::min(text.find('\n', begin), text.size());
    const std::string_view piece = text.substr(begin, newline - begin);
    begin = newline + 1;

    const std::size_t colon = piece.find(':');
    // The empty piece after the last line feed is no line.
    if (every_line && colon == std::string_view::npos && !(piece.empty() && newline == text.size()))
      return bad_time(piece);
    if (colon == std::string_view::npos) {
      if (!piece.empty()) logging::warn(log_source(), "Unexpected console line {}", base::quoted(piece));
      continue;
    }
    if (every_line && colon == 0) return bad_time(piece);
    if (colon == 0) {
      logging::warn(log_source(), "console line starting with colon {}", base::quoted(piece));
      continue;
    }
    // The character before the colon is the unit the file writes, "s".
    const auto delta = nanoseconds_of_seconds(piece.substr(0, colon - 1), every_line);
    if (!delta) {
      logging::warn(log_source(), "Unexpected console line {}", base::quoted(piece));
      if (reading != Reading::lenient) return bad_time(piece);
      continue;
    }
    lines.push_back({*delta, std::string(piece.substr(colon + 1))});
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace

std::vector<vardek::console_line> parse_console(std::string_view text) {
  // Only the strict walks fail.
  return *read_console_lines(text, Reading::lenient);
}

Result<std::vector<vardek::console_line>> parse_console_strict(std::string_view text) {
  return read_console_lines(text, Reading::refuse_bad_times);
}

Result<std::vector<vardek::console_line>> parse_console_exact(std::string_view text) {
  return read_console_lines(text, Reading::every_line);
}

}  // namespace model
