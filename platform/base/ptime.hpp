#pragma once
// Points in UTC time with picosecond precision, years 0000 to 9999 of the
// proleptic Gregorian calendar, POSIX time (no leap seconds).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::int64_t ps_per_second = 1'000'000'000'000;
inline constexpr std::int64_t ps_per_day = 86'400 * ps_per_second;
inline constexpr std::int64_t min_day = -719'528;   // 0000-01-01
inline constexpr std::int64_t max_day = 2'932'896;  // 9999-12-31

// Days since 1970-01-01 and picoseconds since the start of that day;
// the pair orders by day, then picoseconds.
struct Ptime {
  std::int64_t day = 0;
  std::int64_t ps = 0;
  auto operator<=>(const Ptime&) const = default;
};

// The calendar fields of a point in time, in UTC.
struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
};

// A pair is a point in time only within the supported range, ps in [0, ps_per_day).
bool is_valid(Ptime t);
std::optional<Ptime> of_day_ps(std::int64_t day, std::int64_t ps);
// Fails for impossible dates and times (second 60 included) and fractions
// outside [0, 1 s).
std::optional<Ptime> of_date_time(const DateTime& dt, std::int64_t frac_ps = 0);
DateTime to_date_time(Ptime t);  // the fraction of a second is dropped
std::int64_t frac_ps(Ptime t);   // picoseconds past the whole second

std::optional<Ptime> of_unix_seconds(std::int64_t seconds);
std::int64_t to_unix_seconds(Ptime t);  // rounds down to the whole second
Ptime now();

// "YYYY-MM-DD hh:mm:ssZ", without fraction.
std::string pp_ptime(Ptime t);

// RFC 3339 reading: the instant, and the offset of the text in seconds east of
// UTC; no offset stands for "-00:00", UTC with the local offset unknown.
struct Rfc3339 {
  Ptime time;
  std::optional<int> tz_offset_s;
};
// A fault covers the input bytes first..last (inclusive); `what` is one of
// "invalid time stamp", "unexpected end of input", "trailing input",
// "expected a character in: 'X' ...".
struct Rfc3339Error {
  std::size_t first = 0;
  std::size_t last = 0;
  std::string what;
};
// Accepts "T", "t" or a space between date and time, "Z"/"z", "+hh:mm",
// "+hhmm" and "+hh" offsets; second 60 means the next second.
std::expected<Rfc3339, Rfc3339Error> of_rfc3339(std::string_view text);
std::string to_string(const Rfc3339Error& e);  // "first-last: what", or "first: what"

// "YYYY-MM-DDThh:mm:ss[.f]" then "Z" for offset 0, "+hh:mm" in local fields
// for another whole-minute offset within 23:59, "-00:00" otherwise.
// frac_digits (0..12) digits of the fraction are written, truncated.
std::string to_rfc3339(Ptime t, std::optional<int> tz_offset_s = std::nullopt, int frac_digits = 0);

// An HTTP-date (RFC 9110): "Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete
// forms a recipient must read too, "Sunday, 06-Nov-94 08:49:37 GMT" (a
// two-digit year below 70 is of the 2000s) and "Sun Nov  6 08:49:37 1994".
// The weekday is not checked against the date.
std::optional<Ptime> of_http_date(std::string_view text);

}  // namespace base
