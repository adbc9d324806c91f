/*
 * Turns a Range header into a single byte range, the whole representation, or an unsatisfiable
 * request, and formats the Content-Range values. requested_range returns Whole unless a range is
 * asked and if-range, when present, equals the tag; only then does parse_range read the positions,
 * through a saturating decimal reader.
 */
#include "platform/http/range.hpp"

#include <strings.h>

#include <limits>
#include <optional>

#include "platform/base/text.hpp"

namespace http {

namespace {

// Decimal digits only; a value past 2^64 - 1 reads as the largest one,
// which lies past the end of any file.
std::optional<std::uint64_t> position(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // When n * 10 + d would exceed the maximum, n stays at the maximum instead of wrapping.
    n = n > (max - d) / 10 ? max : n * 10 + d;
  }
  return n;
}

}  // namespace

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size() || strncasecmp(header.data(), unit.data(), unit.size()) != 0) return Whole{};
  const std::string_view spec = base::trim_blanks(header.substr(unit.size()));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return Whole{};
  const auto first = position(spec.substr(0, dash));
  const std::string_view last_text = spec.substr(dash + 1);
  if (!first) {
    const auto suffix = position(last_text);
    // The suffix form requires nothing before the dash, so "x-5" falls back to Whole.
    if (!suffix || dash != 0) return Whole{};
    if (*suffix == 0 || size == 0) return Unsatisfiable{};
    const std::uint64_t length = std::min(*suffix, size);
    // With size 1000, "-300" gives {700, 300} and "-5000" gives {0, 1000}.
    return ByteRange{size - length, length};
  }
  // An open end, such as "500-", runs to the last byte: with size 1000 it gives {500, 500}.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    const auto given = position(last_text);
    if (!given || *given < *first) return Whole{};
    last = *given;
  }
  if (*first >= size) return Unsatisfiable{};
  // "200-299" gives {200, 100}.
  return ByteRange{*first, std::min(last, size - 1) - *first + 1};
}

RangeRequest requested_range(const Request& req, std::uint64_t size, std::string_view etag) {
  const auto range = req.header("range");
  if (!range) return Whole{};
  if (const auto if_range = req.header("if-range"); if_range && *if_range != etag) return Whole{};
  return parse_range(*range, size);
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
  // The last position is first + length - 1.
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + "/" +
         std::to_string(size);
}

std::string unsatisfied_range(std::uint64_t size) { return "bytes */" + std::to_string(size); }

}  // namespace http
