// The page printers for durations and byte sizes.
#include "platform/base/human.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/param_names.hpp"

namespace {

using base::ps_per_day;
using base::ps_per_second;
using base::Span;

// Picoseconds in a millisecond and in a microsecond, the unit span_of_ps takes.
constexpr std::int64_t ms = 1'000'000'000;
constexpr std::int64_t us = 1'000'000;

struct SpanCase {
  Span span;
  std::string expected;
};
void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.expected << " {" << c.span.day << ", " << c.span.ps << "}"; }

// secs goes through span_of_ps, which handles the negative cases. days fills Span directly with a
// day count and hours as picoseconds of the day, so hours must stay below 24.
Span secs(std::int64_t s, std::int64_t extra_ms = 0) { return base::span_of_ps(s * ps_per_second + extra_ms * ms); }
Span days(std::int64_t d, std::int64_t hours = 0) { return Span{d, hours * 3600 * ps_per_second}; }

class Durations : public testing::TestWithParam<SpanCase> {};
// Values round to the shown precision and may carry into the next unit. 999'999'500 ps is
// 999.9995us, which rounds to 1000us and prints 1ms. 61.5 s prints 1min2s but 61.4 s prints
// 1min1s.
TEST_P(Durations, Print) { EXPECT_EQ(base::pp_span(GetParam().span), GetParam().expected); }

// From minutes up at most two units show, so 86399 s (23h59min59s) prints 1d and 3723 s drops its
// 3 s. 365 days 5 hours still print in days, while 365 days 6 hours print 1y. Negative spans print
// a minus sign before the magnitude. Span{-2, ps_per_day - 1} is one day and one picosecond below
// zero and prints -1d.
INSTANTIATE_TEST_SUITE_P(
    Table, Durations,
    testing::Values(
        SpanCase{Span{}, "0ps"}, SpanCase{base::span_of_ps(500), "500ps"},
        SpanCase{base::span_of_ps(999), "999ps"}, SpanCase{base::span_of_ps(1'000), "1ns"},
        SpanCase{base::span_of_ps(1'500'000), "1.500us"}, SpanCase{base::span_of_ps(123 * us), "123us"},
        SpanCase{base::span_of_ps(12'345'600'000), "12.346ms"},
        SpanCase{base::span_of_ps(99'999'600'000), "100ms"}, SpanCase{base::span_of_ps(123'400'000'000), "123ms"},
        SpanCase{base::span_of_ps(999'500'000'000), "1s"}, SpanCase{base::span_of_ps(999'999'500), "1ms"},
        SpanCase{secs(1, 500), "1.500s"}, SpanCase{base::span_of_ps(2'000'400'000'000), "2s"},
        SpanCase{secs(1, 36), "1.036s"}, SpanCase{base::span_of_ps(59'999'600'000'000), "1min"},
        SpanCase{secs(61), "1min1s"}, SpanCase{secs(61, 400), "1min1s"}, SpanCase{secs(61, 500), "1min2s"},
        SpanCase{secs(119, 500), "2min"}, SpanCase{secs(3599, 500), "1h"}, SpanCase{secs(3723), "1h2min"},
        SpanCase{secs(7290), "2h2min"}, SpanCase{secs(86399), "1d"}, SpanCase{secs(90061), "1d1h"},
        SpanCase{secs(131400), "1d13h"}, SpanCase{days(365), "365d"}, SpanCase{days(365, 5), "365d5h"},
        SpanCase{days(365, 6), "1y"}, SpanCase{Span{365, ps_per_day - 1}, "1y1d"}, SpanCase{days(366), "1y1d"},
        SpanCase{days(400), "1y35d"}, SpanCase{days(1000), "2y270d"}, SpanCase{days(1460, 12), "4y1d"},
        SpanCase{secs(-1, -500), "-1.500s"}, SpanCase{secs(-61), "-1min1s"}, SpanCase{base::span_of_ps(-1), "-1ps"},
        SpanCase{Span{-400, 0}, "-1y35d"}, SpanCase{Span{-2, ps_per_day - 1}, "-1d"},
        // The whole supported range of times fits.
        SpanCase{Span{base::max_day - base::min_day, ps_per_day - 1}, "9999y291d"}),
    test_support::indexed_param_names([](const SpanCase& c) { return c.expected; }));

// The day carries the sign while ps stays within one day. So a minus b, three seconds below zero,
// comes out as day -1 plus ps_per_day less three seconds, yet pp_span still prints it as -3s.
TEST(Durations, DiffOfPointsInTime) {
  const base::Ptime a{10, ps_per_day - ps_per_second};
  const base::Ptime b{11, 2 * ps_per_second};
  EXPECT_EQ(base::diff(b, a), (Span{0, 3 * ps_per_second}));
  EXPECT_EQ(base::diff(a, b), (Span{-1, ps_per_day - 3 * ps_per_second}));
  EXPECT_EQ(base::pp_span(base::diff(b, a)), "3s");
  EXPECT_EQ(base::pp_span(base::diff(a, b)), "-3s");
  EXPECT_EQ(base::diff(a, a), Span{});
}

struct SizeCase {
  std::uint64_t bytes;
  std::string expected;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.bytes; }

class ByteSizes : public testing::TestWithParam<SizeCase> {};
TEST_P(ByteSizes, Print) { EXPECT_EQ(base::pp_byte_size(GetParam().bytes), GetParam().expected); }

// The expected texts round up, never down, to three significant figures in 1000-based units. 1001
// bytes is 1.001kB and prints 1.01kB, 1994 prints 2kB, and 999001 prints 1MB. Trailing zeros are
// dropped, so 1100 prints 1.1kB, and UINT64_MAX, about 18.45EB, prints 18.5EB.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteSizes,
    testing::Values(SizeCase{0, "0B"}, SizeCase{512, "512B"}, SizeCase{999, "999B"}, SizeCase{1000, "1kB"},
                    SizeCase{1001, "1.01kB"}, SizeCase{1100, "1.1kB"}, SizeCase{1499, "1.5kB"},
                    SizeCase{1500, "1.5kB"}, SizeCase{1994, "2kB"}, SizeCase{1999, "2kB"}, SizeCase{9999, "10kB"},
                    SizeCase{10049, "10.1kB"}, SizeCase{12345, "12.4kB"}, SizeCase{99999, "100kB"},
                    SizeCase{123456, "124kB"}, SizeCase{999000, "999kB"}, SizeCase{999001, "1MB"},
                    SizeCase{999999, "1MB"}, SizeCase{1000000, "1MB"}, SizeCase{1234567, "1.24MB"},
                    SizeCase{12345678, "12.4MB"}, SizeCase{123456789, "124MB"},
                    SizeCase{1'000'000'000'000, "1TB"}, SizeCase{1'234'567'890'123, "1.24TB"},
                    SizeCase{1'000'000'000'000'000, "1PB"}, SizeCase{1'000'000'000'000'000'000, "1EB"},
                    SizeCase{UINT64_MAX, "18.5EB"}),
    test_support::param_names([](const SizeCase& c) { return std::to_string(c.bytes); }));

}  // namespace
