/*
 * Tests base::Ptime, a pair of a day number counted from 1970-01-01 (day 0) and the picoseconds
 * within that day. It also tests the conversions built on it: civil DateTime with a separate
 * picosecond fraction, Unix seconds, the plain printer, RFC 3339 text both ways and HTTP dates.
 * Valid pairs run from base::min_day (year 0) to base::max_day (9999-12-31), with ps in [0,
 * ps_per_day). The parsing conversions give an empty optional or an error outside that range.
 */
#include "platform/base/ptime.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using base::DateTime;
using base::Ptime;
using base::ps_per_day;
using base::ps_per_second;

constexpr std::int64_t ms = ps_per_second / 1000;

// frac is the sub-second part in picoseconds, kept apart because DateTime holds whole seconds
// only.
struct CivilCase {
  DateTime dt;
  std::int64_t frac;
  Ptime expected;
};

TEST(Ptime, CivilTimeConvertsBothWays) {
  const std::vector<CivilCase> cases = {
      {{1970, 1, 1, 0, 0, 0}, 0, {0, 0}},
      {{1970, 1, 1, 0, 0, 0}, 500 * ms, {0, 500'000'000'000}},
      {{1969, 12, 31, 23, 59, 59}, ps_per_second - 1, {-1, ps_per_day - 1}},
      {{0, 1, 1, 0, 0, 0}, 0, {base::min_day, 0}},
      {{9999, 12, 31, 23, 59, 59}, ps_per_second - 1, {base::max_day, ps_per_day - 1}},
      {{2000, 2, 29, 12, 0, 0}, 0, {11016, 43'200 * ps_per_second}},
      {{2024, 5, 1, 10, 20, 30}, 0, {19844, 37'230 * ps_per_second}},
  };
  // Each case is checked both ways: of_date_time must give the expected pair, and to_date_time
  // with frac_ps must give back the civil fields and the fraction.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dt.year);
    const auto t = base::of_date_time(c.dt, c.frac);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.expected);
    const DateTime back = base::to_date_time(*t);
    EXPECT_EQ(std::tie(back.year, back.month, back.day, back.hour, back.minute, back.second),
              std::tie(c.dt.year, c.dt.month, c.dt.day, c.dt.hour, c.dt.minute, c.dt.second));
    EXPECT_EQ(base::frac_ps(*t), c.frac);
  }
}

TEST(Ptime, ImpossibleCivilTimesAreRefused) {
  // Refused are days that do not exist (1900 is not a leap year), hour 24, minute or second 60,
  // years outside 0 to 9999, and a fraction below zero or of a whole second.
  const std::vector<std::pair<DateTime, std::int64_t>> cases = {
      {{2023, 2, 29, 0, 0, 0}, 0},  {{2024, 2, 30, 0, 0, 0}, 0}, {{1900, 2, 29, 0, 0, 0}, 0},
      {{2024, 13, 1, 0, 0, 0}, 0},  {{2024, 0, 1, 0, 0, 0}, 0},  {{2024, 4, 31, 0, 0, 0}, 0},
      {{2024, 5, 1, 24, 0, 0}, 0},  {{2024, 5, 1, 0, 60, 0}, 0}, {{2024, 5, 1, 0, 0, 60}, 0},
      {{10000, 1, 1, 0, 0, 0}, 0},  {{-1, 12, 31, 0, 0, 0}, 0},  {{2024, 5, 1, 0, 0, 0}, -1},
      {{2024, 5, 1, 0, 0, 0}, ps_per_second},
  };
  for (const auto& [dt, frac] : cases) {
    SCOPED_TRACE(testing::Message() << dt.year << "-" << dt.month << "-" << dt.day << " " << dt.hour
                                    << ":" << dt.minute << ":" << dt.second << " +" << frac);
    EXPECT_FALSE(base::of_date_time(dt, frac).has_value());
  }
}

// of_day_ps checks a pair rather than normalising it. A ps one past either end of the day is
// refused, not carried into the next day.
TEST(Ptime, PairsAreValidOnlyWithinTheRange) {
  EXPECT_TRUE(base::of_day_ps(0, 0));
  EXPECT_TRUE(base::of_day_ps(base::min_day, 0));
  EXPECT_TRUE(base::of_day_ps(base::max_day, ps_per_day - 1));
  EXPECT_FALSE(base::of_day_ps(0, -1));
  EXPECT_FALSE(base::of_day_ps(0, ps_per_day));
  EXPECT_FALSE(base::of_day_ps(base::min_day - 1, 0));
  EXPECT_FALSE(base::of_day_ps(base::max_day + 1, 0));
}

// Comparison goes by day first, so Ptime{-1, 5} lies before the epoch even though its ps is
// larger.
TEST(Ptime, OrdersByDayThenPicoseconds) {
  EXPECT_LT((Ptime{0, ps_per_day - 1}), (Ptime{1, 0}));
  EXPECT_LT((Ptime{1, 0}), (Ptime{1, 1}));
  EXPECT_LT((Ptime{-1, 5}), (Ptime{0, 0}));
  EXPECT_EQ((Ptime{3, 7}), (Ptime{3, 7}));
}

TEST(Ptime, UnixSeconds) {
  EXPECT_EQ(base::of_unix_seconds(0), (Ptime{0, 0}));
  EXPECT_EQ(base::of_unix_seconds(-1), (Ptime{-1, ps_per_day - ps_per_second}));
  EXPECT_EQ(base::of_unix_seconds(86'400), (Ptime{1, 0}));
  // 1'714'558'830 s is 19844 days of 86'400 s plus 37'230 s, the same instant as the civil case
  // above.
  EXPECT_EQ(base::of_unix_seconds(1'714'558'830), base::of_date_time({2024, 5, 1, 10, 20, 30}));
  EXPECT_FALSE(base::of_unix_seconds(base::min_day * 86'400 - 1));
  EXPECT_FALSE(base::of_unix_seconds((base::max_day + 1) * 86'400));
  EXPECT_EQ(base::to_unix_seconds(Ptime{-1, ps_per_day - 1}), -1);  // rounds down
  EXPECT_EQ(base::to_unix_seconds(Ptime{19844, 37'230 * ps_per_second + 999 * ms}), 1'714'558'830);
}

TEST(Ptime, NowIsValid) { EXPECT_TRUE(base::is_valid(base::now())); }

TEST(Ptime, PpPtimeHasNoFraction) {
  // The 987 ms fraction is dropped, not rounded, so the seconds stay at 30.
  EXPECT_EQ(base::pp_ptime(*base::of_date_time({2024, 5, 1, 10, 20, 30}, 987 * ms)),
            "2024-05-01 10:20:30Z");
  EXPECT_EQ(base::pp_ptime(Ptime{base::min_day, 0}), "0000-01-01 00:00:00Z");
  EXPECT_EQ(base::pp_ptime(Ptime{-1, ps_per_day - 1}), "1969-12-31 23:59:59Z");
}

// utc is the expected instant already moved to UTC. offset is the zone offset in seconds east, or
// nullopt for -00:00, which RFC 3339 uses for an unknown local offset.
struct ParseOk {
  const char* text;
  DateTime utc;
  std::int64_t frac;
  std::optional<int> offset;
};

TEST(Rfc3339, Parses) {
  // Offsets are subtracted to reach UTC: 10:20:30+02:00 is 08:20:30Z, and 00:30+01:00 falls on the
  // previous day. Offsets may be written hh:mm, hhmm or hh. Fraction digits past the twelfth are
  // cut off, not rounded. A leap second 23:59:60 is read as the first second of the next day.
  const std::vector<ParseOk> cases = {
      {"2024-05-01T10:20:30Z", {2024, 5, 1, 10, 20, 30}, 0, 0},
      {"2024-05-01t10:20:30z", {2024, 5, 1, 10, 20, 30}, 0, 0},
      {"2024-05-01 10:20:30Z", {2024, 5, 1, 10, 20, 30}, 0, 0},
      {"2024-05-01T10:20:30+00:00", {2024, 5, 1, 10, 20, 30}, 0, 0},
      {"2024-05-01T10:20:30+02:00", {2024, 5, 1, 8, 20, 30}, 0, 7200},
      {"2024-05-01T10:20:30-01:30", {2024, 5, 1, 11, 50, 30}, 0, -5400},
      {"2024-05-01T10:20:30+0200", {2024, 5, 1, 8, 20, 30}, 0, 7200},
      {"2024-05-01T10:20:30+02", {2024, 5, 1, 8, 20, 30}, 0, 7200},
      {"2024-05-01T10:20:30-00:00", {2024, 5, 1, 10, 20, 30}, 0, std::nullopt},
      {"2024-05-01T10:20:30-00", {2024, 5, 1, 10, 20, 30}, 0, std::nullopt},
      {"2024-05-01T10:20:30.5Z", {2024, 5, 1, 10, 20, 30}, 500 * ms, 0},
      {"2024-05-01T10:20:30.1234567890129Z", {2024, 5, 1, 10, 20, 30}, 123'456'789'012, 0},
      {"2024-05-01T00:30:00+01:00", {2024, 4, 30, 23, 30, 0}, 0, 3600},
      {"2016-12-31T23:59:60Z", {2017, 1, 1, 0, 0, 0}, 0, 0},
      {"0000-01-01T00:00:00Z", {0, 1, 1, 0, 0, 0}, 0, 0},
      {"9999-12-31T23:59:59.999999999999Z", {9999, 12, 31, 23, 59, 59}, ps_per_second - 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = base::of_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << base::to_string(r.error());
    EXPECT_EQ(r->time, base::of_date_time(c.utc, c.frac));
    EXPECT_EQ(r->tz_offset_s, c.offset);
  }
}

// first and last are byte offsets into the text and are equal when the fault is at one position.
struct ParseError {
  const char* text;
  std::string what;
  std::size_t first;
  std::size_t last;
};

TEST(Rfc3339, ReportsFaults) {
  // A bad civil field is blamed on the whole date and time (bytes 0 to 18). An offset of 24:00 is
  // blamed on the offset alone (19 to 24), and an instant pushed out of range by its offset on the
  // whole text (0 to 24). Fields must be zero-padded, so 2024-5-01 fails at byte 6.
  const std::vector<ParseError> cases = {
      {"2024-02-30T00:00:00Z", "invalid time stamp", 0, 18},
      {"2023-02-29T00:00:00Z", "invalid time stamp", 0, 18},
      {"2024-05-01T24:00:00Z", "invalid time stamp", 0, 18},
      {"2024-05-01T10:20:61Z", "invalid time stamp", 0, 18},
      {"2024-05-01T10:20:30+24:00", "invalid time stamp", 19, 24},
      {"0000-01-01T00:00:00+01:00", "invalid time stamp", 0, 24},
      {"9999-12-31T23:59:59-01:00", "invalid time stamp", 0, 24},
      {"2024-05-01", "unexpected end of input", 10, 10},
      {"2024-05-01T10:20:30", "unexpected end of input", 19, 19},
      {"", "unexpected end of input", 0, 0},
      {"2024-05-01T10:20Z", "expected a character in: ':'", 16, 16},
      {"2024-05-01X10:20:30Z", "expected a character in: 'T' 't' ' '", 10, 10},
      {"2024-05-01T10:20:30.Z", "expected a character in: '0' '1' '2' '3' '4' '5' '6' '7' '8' '9'", 20, 20},
      {"2024-05-01T10:20:30Zjunk", "trailing input", 20, 23},
      {"2024-5-01T10:20:30Z", "expected a character in: '0' '1' '2' '3' '4' '5' '6' '7' '8' '9'", 6, 6},
      {"2024-05-01T10:20:30*01:00", "expected a character in: 'Z' 'z' '+' '-'", 19, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = base::of_rfc3339(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what, c.what);
    EXPECT_EQ(r.error().first, c.first);
    EXPECT_EQ(r.error().last, c.last);
  }
}

// to_string prints first alone when the range is one position, and first-last otherwise.
TEST(Rfc3339, ErrorTextShowsTheRange) {
  EXPECT_EQ(base::to_string(base::of_rfc3339("2024-05-01").error()), "10: unexpected end of input");
  EXPECT_EQ(base::to_string(base::of_rfc3339("2024-05-01T10:20:30Zjunk").error()),
            "20-23: trailing input");
}

TEST(Rfc3339, Prints) {
  // The fraction is 987'654 microseconds. digits picks how many fraction digits print; they are
  // truncated, so 3 gives .987, and padded with zeros past the stored value.
  const Ptime t = *base::of_date_time({2024, 5, 1, 10, 20, 30}, 987'654 * (ms / 1000));
  // The offset moves the printed wall time, so 7200 prints 12:20:30+02:00. Offsets that are not
  // whole minutes, or that reach a whole day, print UTC with -00:00, as nullopt does.
  const std::vector<std::tuple<std::optional<int>, int, std::string>> cases = {
      {std::nullopt, 0, "2024-05-01T10:20:30-00:00"},
      {0, 0, "2024-05-01T10:20:30Z"},
      {std::nullopt, 3, "2024-05-01T10:20:30.987-00:00"},
      {0, 6, "2024-05-01T10:20:30.987654Z"},
      {0, 12, "2024-05-01T10:20:30.987654000000Z"},
      {7200, 0, "2024-05-01T12:20:30+02:00"},
      {-5400, 0, "2024-05-01T08:50:30-01:30"},
      {-36000, 0, "2024-05-01T00:20:30-10:00"},
      {30, 0, "2024-05-01T10:20:30-00:00"},      // not whole minutes
      {86'400, 0, "2024-05-01T10:20:30-00:00"},  // beyond 23:59
  };
  for (const auto& [offset, digits, expected] : cases) EXPECT_EQ(base::to_rfc3339(t, offset, digits), expected);
}

// Twelve fraction digits hold every picosecond, and -34'200 s is -09:30, so both the time and the
// offset must survive the round trip.
TEST(Rfc3339, PrintedTextParsesBack) {
  const Ptime t = *base::of_date_time({1999, 12, 31, 23, 59, 59}, 123'456'789'012);
  for (std::optional<int> offset : {std::optional<int>(), std::optional<int>(0), std::optional<int>(-34'200)}) {
    const auto r = base::of_rfc3339(base::to_rfc3339(t, offset, 12));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->time, t);
    EXPECT_EQ(r->tz_offset_s, offset);
  }
}

}  // namespace

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
  const std::optional<Ptime> nov_6_1994 = base::of_date_time({1994, 11, 6, 8, 49, 37});
  const std::optional<Ptime> mar_1_2021 = base::of_date_time({2021, 3, 1, 0, 0, 0});
  struct Case {
    std::string text;
    std::optional<Ptime> expected;
  };
  // These are the fixed form, the two-digit-year form with a full weekday and the asctime layout;
  // 94 and 21 read as 1994 and 2021. Only GMT is accepted and nothing may follow. The fixed form
  // needs a two-digit day, 31 Nov fails, and a bare number of seconds is not a date.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov_6_1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov_6_1994},
      {"Sun Nov  6 08:49:37 1994", nov_6_1994},
      {"Monday, 01-Mar-21 00:00:00 GMT", mar_1_2021},
      {"Mon Mar 01 00:00:00 2021", mar_1_2021},  // asctime's day: two digits, or a space and one
      {"Mon Mar 1 00:00:00 2021", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"120", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::of_http_date(c.text), c.expected) << c.text;
}
