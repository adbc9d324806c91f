/*
 * Formats picosecond durations and byte counts for display. Durations are split into whole days
 * and a rest, the rest printed in its largest units with rounding that carries into the next unit;
 * sizes are scaled by powers of 1000 and rounded up.
 */
#include "platform/base/human.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace base {

namespace {

// All unit constants count picoseconds, which is why anything under a nanosecond prints as "ps".
constexpr std::int64_t ns = 1'000;
constexpr std::int64_t us = 1'000'000;
constexpr std::int64_t ms = 1'000'000'000;
constexpr std::int64_t sec = ps_per_second;
constexpr std::int64_t min = 60 * sec;
constexpr std::int64_t hour = 60 * min;

// Halves round up; both operands are non-negative.
constexpr std::int64_t round_div(std::int64_t a, std::int64_t b) { return (a + b / 2) / b; }

// r in whole `big` units and the rest rounded to `small` units, carrying a
// rest that rounds up to a whole `big` unit.
std::pair<std::int64_t, std::int64_t> split_rounded(std::int64_t r, std::int64_t big, std::int64_t small) {
  std::int64_t whole = r / big;
  std::int64_t rest = round_div(r % big, small);
  // A rest that rounds to a full big unit carries: 1h59min40s gives whole 1 and rest 60, so the
  // pair becomes {2, 0} and prints "2h".
  if (rest == big / small) {
    ++whole;
    rest = 0;
  }
  return {whole, rest};
}

// r < 1 s in unit u (ms, us or ns): about four significant digits.
std::string pp_sub_second(std::int64_t r, std::int64_t u, std::string_view unit, std::string_view next) {
  auto integral = [&](std::int64_t n) {
    return n == 1000 ? fmt::format("1{}", next) : fmt::format("{}{}", n, unit);
  };
  // From 100 units up only whole units are shown; 999.6ms rounds to 1000 and prints "1s".
  if (r >= 100 * u) return integral(round_div(r, u));
  // Below 100 units thousandths are kept: 12.3456ms gives {12, 346} and "12.346ms"; a carry up to
  // 100 prints as an integral.
  auto [n, f] = split_rounded(r, u, u / 1000);
  if (n >= 100 || f == 0) return integral(n);
  return fmt::format("{}.{:03}{}", n, f, unit);
}

// Less than one day, r >= 0.
std::string pp_within_day(std::int64_t r) {
  if (r >= hour) {
    auto [h, m] = split_rounded(r, hour, min);
    if (h == 24) return "1d";
    return m == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}min", h, m);
  }
  if (r >= min) {
    auto [m, s] = split_rounded(r, min, sec);
    if (m == 60) return "1h";
    return s == 0 ? fmt::format("{}min", m) : fmt::format("{}min{}s", m, s);
  }
  if (r >= sec) {
    auto [s, f] = split_rounded(r, sec, ms);
    if (s == 60) return "1min";
    return f == 0 ? fmt::format("{}s", s) : fmt::format("{}.{:03}s", s, f);
  }
  if (r >= ms) return pp_sub_second(r, ms, "ms", "s");
  if (r >= us) return pp_sub_second(r, us, "us", "ms");
  if (r >= ns) return pp_sub_second(r, ns, "ns", "us");
  return fmt::format("{}ps", r);
}

}  // namespace

Span span_of_ps(std::int64_t ps) {
  std::int64_t day = ps / ps_per_day;
  std::int64_t rest = ps % ps_per_day;
  // Truncating division leaves a negative rest for negative input, so one day is borrowed: -1 ps
  // becomes {-1, ps_per_day - 1}.
  if (rest < 0) {
    --day;
    rest += ps_per_day;
  }
  return Span{day, rest};
}

Span diff(Ptime later, Ptime earlier) {
  std::int64_t day = later.day - earlier.day;
  std::int64_t ps = later.ps - earlier.ps;
  if (ps < 0) {
    --day;
    ps += ps_per_day;
  }
  return Span{day, ps};
}

std::string pp_span(Span s) {
  // The magnitude as whole days and the rest, without leaving 64 bits.
  const bool negative = s.day < 0;
  std::int64_t d = s.day;
  std::int64_t r = s.ps;
  if (negative) {
    // A negative day with a non-zero rest means one whole day fewer in magnitude plus the
    // complement of the rest: {-1, ps_per_day - 1} becomes d = 0, r = 1, printed "-1ps".
    d = r == 0 ? -d : -d - 1;
    r = r == 0 ? 0 : ps_per_day - r;
  }
  std::string out = negative ? "-" : "";
  if (d == 0) return out + pp_within_day(r);
  if (d <= 365) {
    std::int64_t h = round_div(r, hour);
    if (h == 24) {
      ++d;
      h = 0;
    }
    if (d == 366) return out + "1y1d";
    // A Julian year is 365 days and 6 hours, so from 365d6h on the span is shown as "1y".
    if (d == 365 && h >= 6) return out + "1y";
    return out + (h == 0 ? fmt::format("{}d", d) : fmt::format("{}d{}h", d, h));
  }
  // Julian years of 365.25 days.
  std::int64_t y = 4 * d / 1461;
  std::int64_t days = d - 1461 * y / 4 + (r >= 12 * hour ? 1 : 0);
  if (days == 366) {
    ++y;
    days = 1;
  }
  return out + (days == 0 ? fmt::format("{}y", y) : fmt::format("{}y{}d", y, days));
}

std::string pp_byte_size(std::uint64_t n) {
  static constexpr std::array<std::string_view, 7> prefixes{"", "k", "M", "G", "T", "P", "E"};
  if (n < 1000) return fmt::format("{}B", n);
  std::size_t k = 0;
  std::uint64_t f = 1;
  // A 64-bit count stops at f = 10^18 (k = 6, "E") with m below 19, so the next-prefix case is
  // only reached for smaller k.
  while (n / f >= 1000) {
    f *= 1000;
    ++k;
  }
  const std::uint64_t m = n / f;
  const std::uint64_t r = n % f;
  auto ceil_div = [](std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); };
  if (m >= 100) {
    std::uint64_t up = m + (r > 0 ? 1 : 0);
    if (up == 1000) return fmt::format("1{}B", prefixes[k + 1]);
    return fmt::format("{}{}B", up, prefixes[k]);
  }
  if (m >= 10) {
    // The rest is rounded up to tenths: 12,345 gives m = 12, d = ceil(345 / 100) = 4, "12.4kB"; a
    // full ten carries to m + 1.
    std::uint64_t d = ceil_div(r, f / 10);
    if (d == 0) return fmt::format("{}{}B", m, prefixes[k]);
    if (d == 10) return fmt::format("{}{}B", m + 1, prefixes[k]);
    return fmt::format("{}.{}{}B", m, d, prefixes[k]);
  }
  // Below ten units hundredths are kept, one digit when the second is zero: 1,005 gives d = 1,
  // "1.01kB"; 1,500 gives d = 50, "1.5kB".
  std::uint64_t d = ceil_div(r, f / 100);
  if (d == 0) return fmt::format("{}{}B", m, prefixes[k]);
  if (d == 100) return fmt::format("{}{}B", m + 1, prefixes[k]);
  if (d % 10 == 0) return fmt::format("{}.{}{}B", m, d / 10, prefixes[k]);
  return fmt::format("{}.{:02}{}B", m, d, prefixes[k]);
}

}  // namespace base
