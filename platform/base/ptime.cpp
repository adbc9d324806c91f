/*
 * Converts between the day/picosecond pair and calendar fields, Unix seconds, the system clock and
 * three text forms: a fast fixed-width print, RFC 3339 both ways, and HTTP-date reading. Calendar
 * arithmetic goes through days_from_civil and civil_from_days, which use floored division so that
 * days before 1970 come out right. shifted moves a pair across day boundaries without range
 * checks, and is_valid is applied where pairs are handed out. The RFC 3339 reader is a cursor
 * class whose steps record the first fault in error_ and return false, so parse chains them with
 * && and returns that fault. HTTP dates use a simpler reader that only answers yes or no.
 */
#include "platform/base/ptime.hpp"

#include <fmt/format.h>

#include <chrono>

namespace base {

namespace {

// Rounds toward negative infinity, unlike C++'s truncating division: floor_div(-7, 2) has q = -3
// and a nonzero remainder with differing signs, so it gives -4. b must not be zero.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The result takes the sign of b, so for positive b it lies in [0, b): floor_mod(-7, 2) = -7 - (-4
// * 2) = 1.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Gregorian rule: 1900 is no leap year, 2000 is one.
constexpr bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be in 1..12; valid_fields checks the month before it asks for the day count.
constexpr int days_in_month(int y, int m) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm,
// counting in 400-year eras so that negative years need no special case).
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Starts the year in March so that the leap day falls last: a date in February 2000 counts in
  // year 1999.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, with March as month index 0 and February as 11: May (index 2)
  // starts at (153 * 2 + 2) / 5 = 61, that is 31 + 30 days.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // Day of the 400-year era; yoe is in [0, 399], so the leap-day corrections need no sign
  // handling.
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Each era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01, so 1970-01-01
  // gives 0.
  return era * 146097 + doe - 719468;
}

// The year is 64-bit because the days may come from shifted pairs outside the supported range.
struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// Inverse of days_from_civil, working in the same March-based eras.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections take out the leap days counted so far, so even the era's last day, doe 146096
  // (a 29 February), gives (146096 - 100 + 4 - 1) / 365 = 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the civil year after the March-based one.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Checked at compile time: the header's range constants agree with the calendar.
static_assert(days_from_civil(0, 1, 1) == min_day);
static_assert(days_from_civil(9999, 12, 31) == max_day);
static_assert(days_from_civil(1970, 1, 1) == 0);

// Moves a pair by a number of picoseconds, keeping ps within the day; the
// result is not range-checked.
Ptime shifted(Ptime t, std::int64_t delta_ps) {
  // floor_mod keeps the added part in [0, ps_per_day), so a valid ps needs at most one carry:
  // 86399 s plus 2 s gives 86401 s, carried to the next day as 1 s.
  std::int64_t ps = t.ps + floor_mod(delta_ps, ps_per_day);
  std::int64_t day = t.day + floor_div(delta_ps, ps_per_day);
  if (ps >= ps_per_day) {
    ps -= ps_per_day;
    ++day;
  }
  return {day, ps};
}

// The month is tested before the day, so days_in_month only sees 1..12. Second 60 fails here.
bool valid_fields(const DateTime& dt) {
  return dt.year >= 0 && dt.year <= 9999 && dt.month >= 1 && dt.month <= 12 && dt.day >= 1 &&
         dt.day <= days_in_month(dt.year, dt.month) && dt.hour >= 0 && dt.hour <= 23 &&
         dt.minute >= 0 && dt.minute <= 59 && dt.second >= 0 && dt.second <= 59;
}

// The fields of a pair whose day may lie outside the range (local times near
// the ends of the range).
DateTime fields_of(Ptime t) {
  const Civil c = civil_from_days(t.day);
  // ps must lie in [0, ps_per_day); the fraction of the second is truncated.
  const std::int64_t s = t.ps / ps_per_second;
  return {static_cast<int>(c.year), c.month, c.day, static_cast<int>(s / 3600),
          static_cast<int>(s / 60 % 60), static_cast<int>(s % 60)};
}

constexpr std::int64_t pow10(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// A cursor over RFC 3339 text; each step reports the first fault it meets.
class Rfc3339Parser {
 public:
  // s_ is a view, so the text must outlive the parser.
  explicit Rfc3339Parser(std::string_view s) : s_(s) {}

  // Reads the fixed layout left to right. A step that fails sets error_ and returns false, so the
  // && chain stops at the first fault and error_ is set whenever read is false.
  std::expected<Rfc3339, Rfc3339Error> parse() {
    DateTime dt;
    int second = 0;
    std::int64_t frac = 0;
    std::optional<int> offset;
    const bool read = number(4, dt.year) && literal("-") && number(2, dt.month) &&
                      literal("-") && number(2, dt.day) && literal("Tt ") &&
                      number(2, dt.hour) && literal(":") && number(2, dt.minute) &&
                      literal(":") && number(2, second) && fraction(frac) && tz_offset(offset);
    if (!read) return std::unexpected(*error_);
    // Nothing may follow the offset.
    if (i_ != s_.size()) return fail(i_, s_.size() - 1, "trailing input");
    // Second 60 is read as the first second of the next minute.
    dt.second = second == 60 ? 59 : second;
    // The fault covers the date and time only, because stamp_end_ was set where the offset begins.
    if (!valid_fields(dt)) return fail(0, stamp_end_ - 1, "invalid time stamp");
    // Cannot fail: the fields passed valid_fields, and fraction yields a value in [0, 1 s).
    Ptime local = *of_date_time(dt, frac);
    // 23:59:60 is read as 23:59:59 plus one second, which is 00:00:00 of the next day.
    if (second == 60) local = shifted(local, ps_per_second);
    // The text is local time, so subtracting the offset gives UTC: 00:30 at +01:00 is 23:30 of the
    // day before.
    const Ptime utc = shifted(local, -std::int64_t{offset.value_or(0)} * ps_per_second);
    // Local times near 0000-01-01 or 9999-12-31 can leave the range after shifting.
    if (!is_valid(utc)) return fail(0, s_.size() - 1, "invalid time stamp");
    return Rfc3339{utc, offset};
  }

 private:
  // Records the fault and hands it back in the form parse returns.
  std::unexpected<Rfc3339Error> fail(std::size_t first, std::size_t last, std::string what) {
    fault(first, last, std::move(what));
    return std::unexpected(*error_);
  }

  // Returns false so that a step can end with return fault(...).
  bool fault(std::size_t first, std::size_t last, std::string what) {
    error_ = Rfc3339Error{first, last, std::move(what)};
    return false;
  }

  // Checks the next byte without consuming it.
  bool expect_one_of(std::string_view allowed) {
    if (i_ == s_.size()) return fault(i_, i_, "unexpected end of input");
    if (allowed.find(s_[i_]) == std::string_view::npos) {
      std::string what = "expected a character in:";
      for (char c : allowed) what += fmt::format(" '{}'", c);
      return fault(i_, i_, std::move(what));
    }
    return true;
  }

  // Consumes one byte from allowed, so "Tt " takes a T, a t or a space.
  bool literal(std::string_view allowed) {
    if (!expect_one_of(allowed)) return false;
    ++i_;
    return true;
  }

  // Exactly `digits` digits with no sign; four digits fit an int.
  bool number(int digits, int& out) {
    out = 0;
    for (int k = 0; k < digits; ++k) {
      if (!expect_one_of("0123456789")) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }

  bool is_digit_at(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // Digits beyond the twelfth are below a picosecond and are dropped.
  bool fraction(std::int64_t& ps) {
    ps = 0;
    // The fraction is optional; without a dot ps stays 0.
    if (i_ == s_.size() || s_[i_] != '.') return true;
    ++i_;
    // A dot must be followed by at least one digit.
    if (!expect_one_of("0123456789")) return false;
    int n = 0;
    for (; is_digit_at(i_); ++i_, ++n)
      if (n < 12) ps = ps * 10 + (s_[i_] - '0');
    // Scales to picoseconds: ".5" gives n = 1, so ps = 5 * 10^11.
    if (n < 12) ps *= pow10(12 - n);
    return true;
  }

  bool tz_offset(std::optional<int>& offset) {
    // Kept for the range of the invalid time stamp fault in parse.
    stamp_end_ = i_;
    if (!expect_one_of("Zz+-")) return false;
    const char sign = s_[i_++];
    if (sign == 'Z' || sign == 'z') {
      offset = 0;
      return true;
    }
    // first points at the sign, so an offset fault covers everything from the sign to the last
    // digit read.
    const std::size_t first = i_ - 1;
    int hh = 0, mm = 0;
    if (!number(2, hh)) return false;
    // Minutes come after a colon, directly as two more digits, or not at all for "+hh".
    if (i_ < s_.size() && s_[i_] == ':') {
      ++i_;
      if (!number(2, mm)) return false;
    } else if (is_digit_at(i_)) {
      if (!number(2, mm)) return false;
    }
    if (hh > 23 || mm > 59) return fault(first, i_ - 1, "invalid time stamp");
    // For example, +05:30 gives 19800 s.
    const int seconds = (hh * 60 + mm) * 60;
    if (sign == '-' && seconds == 0)
      offset.reset();  // "-00:00": UTC, local offset unknown
    else
      offset = sign == '-' ? -seconds : seconds;
    return true;
  }

  std::string_view s_;
  // Index of the next unread byte.
  std::size_t i_ = 0;
  std::size_t stamp_end_ = 0;  // where the offset begins
  // Set by the first fault; parse reads it only after a step has returned false.
  std::optional<Rfc3339Error> error_;
};

}  // namespace

bool is_valid(Ptime t) {
  return t.day >= min_day && t.day <= max_day && t.ps >= 0 && t.ps < ps_per_day;
}

std::optional<Ptime> of_day_ps(std::int64_t day, std::int64_t ps) {
  const Ptime t{day, ps};
  if (!is_valid(t)) return std::nullopt;
  return t;
}

// With valid fields and frac below one second, ps stays below ps_per_day.
std::optional<Ptime> of_date_time(const DateTime& dt, std::int64_t frac) {
  if (!valid_fields(dt) || frac < 0 || frac >= ps_per_second) return std::nullopt;
  const std::int64_t seconds = dt.hour * 3600 + dt.minute * 60 + dt.second;
  return Ptime{days_from_civil(dt.year, dt.month, dt.day), seconds * ps_per_second + frac};
}

DateTime to_date_time(Ptime t) { return fields_of(t); }

// ps is nonnegative for a valid pair, so % gives the fraction.
std::int64_t frac_ps(Ptime t) { return t.ps % ps_per_second; }

// Accepts [0000-01-01T00:00:00, 10000-01-01T00:00:00) in seconds. Floored division keeps negative
// values right: -1 gives day -1 with ps at 86399 s.
std::optional<Ptime> of_unix_seconds(std::int64_t seconds) {
  constexpr std::int64_t limit = (max_day + 1) * 86'400;
  if (seconds < min_day * 86'400 || seconds >= limit) return std::nullopt;
  return Ptime{floor_div(seconds, 86'400), floor_mod(seconds, 86'400) * ps_per_second};
}

// Whole seconds only, rounding toward the past because ps is nonnegative.
std::int64_t to_unix_seconds(Ptime t) { return t.day * 86'400 + t.ps / ps_per_second; }

// Splits the clock's nanoseconds with floored division so that times before 1970 still get ps in
// range. Precision is at most a nanosecond.
Ptime now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  constexpr std::int64_t ns_per_day = ps_per_day / 1000;
  return Ptime{floor_div(ns, ns_per_day), floor_mod(ns, ns_per_day) * 1000};
}

// A year outside 0000..9999 does not fit four digits, so fmt writes it with its sign and full
// width.
std::string pp_ptime(Ptime t) {
  const DateTime d = fields_of(t);
  const auto two_digits = [](int v) { return v >= 0 && v <= 99; };
  if (d.year < 0 || d.year > 9999 || !two_digits(d.month) || !two_digits(d.day) || !two_digits(d.hour) ||
      !two_digits(d.minute) || !two_digits(d.second))
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}Z", d.year, d.month, d.day, d.hour, d.minute,
                       d.second);
  // Four-digit years by hand: the large pages print one time per row, and
  // formatting it cost more than the rest of the row.
  std::string s = "0000-00-00 00:00:00Z";
  // Writes value right-aligned over width digits starting at index at, least significant digit
  // first; value must be nonnegative.
  const auto put = [&s](std::size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) s[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, d.year, 4);
  put(5, d.month, 2);
  put(8, d.day, 2);
  put(11, d.hour, 2);
  put(14, d.minute, 2);
  put(17, d.second, 2);
  return s;
}

std::expected<Rfc3339, Rfc3339Error> of_rfc3339(std::string_view text) {
  return Rfc3339Parser(text).parse();
}

std::string to_string(const Rfc3339Error& e) {
  // A fault over a single byte prints one position.
  if (e.first == e.last) return fmt::format("{}: {}", e.first, e.what);
  return fmt::format("{}-{}: {}", e.first, e.last, e.what);
}

std::string to_rfc3339(Ptime t, std::optional<int> tz_offset_s, int frac_digits) {
  // 23:59 in seconds, the largest offset the text form can express.
  constexpr int max_offset = (23 * 60 + 59) * 60;
  // An offset that is absent, not a whole number of minutes, or too large falls back to UTC
  // written as -00:00.
  const bool use_offset = tz_offset_s && *tz_offset_s % 60 == 0 && *tz_offset_s >= -max_offset &&
                          *tz_offset_s <= max_offset;
  // The fields are written in local time, t plus the offset.
  const Ptime local = use_offset ? shifted(t, std::int64_t{*tz_offset_s} * ps_per_second) : t;
  const DateTime d = fields_of(local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", d.year, d.month, d.day,
                                d.hour, d.minute, d.second);
  if (frac_digits > 0) {
    const int n = frac_digits > 12 ? 12 : frac_digits;
    // Truncates: with n = 3, a fraction of 123456789012 ps gives 123.
    out += fmt::format(".{:0{}d}", frac_ps(local) / pow10(12 - n), n);
  }
  if (!use_offset) {
    out += "-00:00";
  } else if (*tz_offset_s == 0) {
    out += 'Z';
  } else {
    // For example, -19800 s gives 330 minutes, written -05:30.
    const int minutes = (*tz_offset_s < 0 ? -*tz_offset_s : *tz_offset_s) / 60;
    out += fmt::format("{}{:02d}:{:02d}", *tz_offset_s < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

namespace {

// Reads an HTTP-date from left to right.
struct DateReader {
  // The unread text. Each successful step removes what it matched, while a failing literal or
  // digits call removes nothing.
  std::string_view rest;

  bool literal(std::string_view text) {
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
    return true;
  }
  // Between `min` and `max` decimal digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int value = 0;
    while (n < max && n < rest.size() && rest[n] >= '0' && rest[n] <= '9') value = value * 10 + (rest[n++] - '0');
    if (n < min) return std::nullopt;
    rest.remove_prefix(n);
    return value;
  }
  // Case-sensitive three-letter names; the first match wins.
  std::optional<int> month() {
    static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
      if (literal(names[i])) return i + 1;
    return std::nullopt;
  }
  // A weekday's name, short or long: letters only.
  bool weekday() {
    // Consumes letters even when there are fewer than three, but then the whole date fails.
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= 'A' && rest[n] <= 'Z') || (rest[n] >= 'a' && rest[n] <= 'z'))) ++n;
    rest.remove_prefix(n);
    return n >= 3;
  }
  // "hh:mm:ss"
  bool time(DateTime& dt) {
    const auto h = digits(2, 2);
    // Each part is read only if the one before succeeded, so a set s means h and m are set too.
    const auto m = h && literal(":") ? digits(2, 2) : std::nullopt;
    const auto s = m && literal(":") ? digits(2, 2) : std::nullopt;
    if (!s) return false;
    dt.hour = *h, dt.minute = *m, dt.second = *s;
    return true;
  }
};

}  // namespace

std::optional<Ptime> of_http_date(std::string_view text) {
  DateReader r{text};
  DateTime dt;
  if (!r.weekday()) return std::nullopt;
  // A comma after the weekday marks the fixed form or the RFC 850 form; without one the text must
  // be asctime.
  if (r.literal(", ")) {
    // "06 Nov 1994" or "06-Nov-94", then the time and "GMT".
    const auto day = r.digits(2, 2);
    // A hyphen after the day selects the RFC 850 form, which uses hyphens and a two-digit year.
    const bool obsolete = r.literal("-");
    if (!day || (!obsolete && !r.literal(" "))) return std::nullopt;
    const auto month = r.month();
    if (!month || !r.literal(obsolete ? "-" : " ")) return std::nullopt;
    auto year = obsolete ? r.digits(2, 2) : r.digits(4, 4);
    if (!year || !r.literal(" ") || !r.time(dt) || !r.literal(" GMT")) return std::nullopt;
    // 94 gives 1994, and 05 gives 2005.
    if (obsolete) *year += *year < 70 ? 2000 : 1900;
    dt.year = *year, dt.month = *month, dt.day = *day;
  } else {
    // asctime: "Nov  6 08:49:37 1994"
    const auto month = r.literal(" ") ? r.month() : std::nullopt;
    // asctime pads a one-digit day with a space: "Nov  6" reads the second space and then one
    // digit, otherwise two digits are read.
    const auto day = month && r.literal(" ") ? (r.literal(" ") ? r.digits(1, 1) : r.digits(2, 2)) : std::nullopt;
    const auto year = day && r.literal(" ") && r.time(dt) && r.literal(" ") ? r.digits(4, 4) : std::nullopt;
    if (!year) return std::nullopt;
    dt.year = *year, dt.month = *month, dt.day = *day;
  }
  if (!r.rest.empty()) return std::nullopt;
  // of_date_time rejects impossible dates and second 60.
  return of_date_time(dt);
}

}  // namespace base
