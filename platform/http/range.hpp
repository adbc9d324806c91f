#pragma once
// Single byte ranges ("range: bytes=FIRST-LAST", "bytes=FIRST-",
// "bytes=-SUFFIX"), so that an interrupted download can resume, guarded by
// "if-range" with a strong entity tag.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http/http.hpp"

namespace http {

// `length` bytes from `first`.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t length;
  bool operator==(const ByteRange&) const = default;
};
// The whole representation: no range asked, or one the server may ignore (a
// list of ranges, another unit, a malformed header, or an "if-range" that is
// not `etag` byte for byte; a date never matches, there is no
// last-modified).
struct Whole {
  bool operator==(const Whole&) const = default;
};
// A well-formed range that starts at or after the end.
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
using RangeRequest = std::variant<Whole, ByteRange, Unsatisfiable>;

// What the request asks of a representation of `size` bytes tagged `etag`;
// a last position past the end stops at the end.
RangeRequest requested_range(const Request& req, std::uint64_t size, std::string_view etag);
RangeRequest parse_range(std::string_view header, std::uint64_t size);

// "bytes FIRST-LAST/SIZE" of a 206, and "bytes */SIZE" of a 416.
std::string content_range(const ByteRange& range, std::uint64_t size);
std::string unsatisfied_range(std::uint64_t size);

}  // namespace http
