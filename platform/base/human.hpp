#pragma once
// Short human-readable forms of durations and byte sizes, as shown on pages.
#include <cstdint>
#include <string>

#include "platform/base/ptime.hpp"

namespace base {

// A signed span of time in the pair form of Ptime: `day` whole days and
// 0 <= ps < ps_per_day; a negative span has day < 0 and ps counting towards
// zero (-1 ps is {-1, ps_per_day - 1}).
struct Span {
  std::int64_t day = 0;
  std::int64_t ps = 0;
  auto operator<=>(const Span&) const = default;
};

Span span_of_ps(std::int64_t ps);
// `later` minus `earlier`.
Span diff(Ptime later, Ptime earlier);

// Below a minute about four significant digits ("12.346ms", "1.500s"),
// from a minute up the two most significant units rounded half up
// ("1min2s", "1d13h", "2y270d"); units y d h min s ms us ns ps; "0ps".
std::string pp_span(Span s);

// Decimal prefixes and at most three significant digits, always rounded up
// so that the printed size never falls below the real one: "512B", "1.01kB",
// "124kB", "1.24MB".
std::string pp_byte_size(std::uint64_t bytes);

}  // namespace base
