/*
 * Implements the primitive DER codecs: INTEGER is read with minimal-form and range checks and
 * written in the fewest two's-complement bytes, strings pass through unchanged, and UTCTime and
 * GeneralizedTime strings are parsed into and formatted from base::Ptime. Each codec struct's
 * decode opens a scope with its label and then calls the free read functions. Time decoding goes
 * through read_time, which reads the element and turns a parser's text error into a Reader error.
 * Time peeks at the next identifier to choose its parser.
 */
#include "platform/der/primitive.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/try.hpp"

namespace der {

namespace {

using TimeParser = std::expected<base::Ptime, std::string> (*)(std::string_view);

// A malformed time string is quoted in the error, cut short if it is long.
std::unexpected<std::string> bad_time(std::string_view type, std::string_view s, std::string_view why) {
  // With a limit of 32, a 40-character string is quoted as its first 32 characters followed by
  // "...".
  constexpr std::size_t shown = 32;
  const std::string text = s.size() > shown ? base::quoted(s.substr(0, shown)) + "..." : base::quoted(s);
  return std::unexpected(fmt::format("invalid {} {}: {}", type, text, why));
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Precondition: both characters are digits inside s; every caller checks all_digits on that range
// first.
int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

Result<base::Ptime> read_time(Reader& r, std::uint8_t identifier, TimeParser parse) {
  auto e = VK_TRY(r.read(identifier));
  auto t = parse(e.content);
  // The parser sees only the content, so its error is placed at the element's offset, e.offset.
  if (!t) return std::unexpected(r.error(e.offset, t.error()));
  return *t;
}

// Examples: 127 fits one byte, since the range is [-128, 128); 128 and -129 need two. The cap of 8
// keeps every shift at 55 bits or fewer.
std::size_t integer_content_size(std::int64_t v) {
  std::size_t n = 1;
  // n bytes hold [-2^(8n-1), 2^(8n-1)).
  while (n < 8 && (v < -(std::int64_t{1} << (8 * n - 1)) || v >= (std::int64_t{1} << (8 * n - 1)))) ++n;
  return n;
}

}  // namespace

Result<std::int64_t> read_integer(Reader& r, std::int64_t min, std::int64_t max) {
  auto e = VK_TRY(r.read(id::integer));
  const std::string_view c = e.content;
  if (c.empty()) return std::unexpected(r.error(e.offset, "empty INTEGER"));
  const auto b0 = static_cast<std::uint8_t>(c[0]);
  if (c.size() >= 2) {
    const auto b1 = static_cast<std::uint8_t>(c[1]);
    // A leading 0x00 is allowed only before a byte with its top bit set, and 0xFF only before one
    // without it. So 00 7F is refused, while 00 80 reads as 128.
    if ((b0 == 0x00 && b1 < 0x80) || (b0 == 0xFF && b1 >= 0x80))
      return std::unexpected(r.error(e.offset, "INTEGER not in minimal form"));
  }
  const auto overflow = [&] {
    constexpr std::size_t shown = 16;
    // The error shows at most 16 content bytes in hex, plus the element's position.
    return std::unexpected(fmt::format("INTEGER: int overflow: 0x{}{} ({})", base::hex_encode(c.substr(0, shown)),
                                       c.size() > shown ? "..." : "", r.where(e.offset)));
  };
  // After the minimal-form check, more than 8 bytes cannot fit in an int64.
  if (c.size() > 8) return overflow();
  // Sign extension: for content FF 7F, u starts as all ones and ends as ...FF7F, which is -129.
  std::uint64_t u = (b0 & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (char b : c) u = u << 8 | static_cast<std::uint8_t>(b);
  const auto v = static_cast<std::int64_t>(u);
  // The caller's bounds apply here; for example, Integer<std::int32_t> passes the int32 limits.
  if (v < min || v > max) return overflow();
  return v;
}

// Two header bytes: content is at most 8 bytes, so the one-byte length form always applies.
std::size_t integer_size(std::int64_t v) { return 2 + integer_content_size(v); }

void write_integer(Writer& w, std::int64_t v) {
  const std::size_t n = integer_content_size(v);
  w.header(id::integer, n);
  const auto u = static_cast<std::uint64_t>(v);
  // Emits the n low-order bytes, most significant first; -129 is written as FF then 7F.
  for (std::size_t k = n; k-- > 0;) w.byte(static_cast<std::uint8_t>(u >> (8 * k)));
}

Result<std::string_view> read_utf8(Reader& r) {
  auto e = r.read(id::utf8_string);
  if (!e) return std::unexpected(std::move(e.error()));
  return e->content;
}

std::size_t string_size(std::string_view s) { return header_size(s.size()) + s.size(); }

void write_string(Writer& w, std::uint8_t identifier, std::string_view s) {
  w.header(identifier, s.size());
  w.bytes(s);
}

std::expected<base::Ptime, std::string> parse_generalized_time(std::string_view s) {
  constexpr std::string_view type = "GeneralizedTime";
  // At least 15 characters: 14 digits plus the required terminator.
  if (s.size() < 15 || !all_digits(s.substr(0, 14)))
    return bad_time(type, s, "expected YYYYMMDDhhmmss");
  std::size_t pos = 14;
  std::int64_t frac = 0;
  if (s[pos] == '.') {
    // scale is the next digit's weight; the first fraction digit weighs ps_per_second / 10, so
    // ".5" yields half of ps_per_second.
    std::int64_t scale = base::ps_per_second;
    const std::size_t first = ++pos;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      // Digits below a picosecond are dropped.
      if (scale > 1) {
        scale /= 10;
        frac += (s[pos] - '0') * scale;
      }
    }
    // A dot directly followed by 'Z' is refused.
    if (pos == first) return bad_time(type, s, "fraction without digits");
  }
  // 'Z' must be the last character, so offsets such as "+0100" fail here.
  if (pos + 1 != s.size() || s[pos] != 'Z') return bad_time(type, s, "expected \"Z\" after the seconds");
  const base::DateTime dt{two_digits(s, 0) * 100 + two_digits(s, 2), two_digits(s, 4), two_digits(s, 6),
                          two_digits(s, 8), two_digits(s, 10), two_digits(s, 12)};
  // The digit fields are not range-checked here; of_date_time refuses impossible dates and times.
  auto t = base::of_date_time(dt, frac);
  if (!t) return bad_time(type, s, "no such date and time");
  return *t;
}

std::expected<base::Ptime, std::string> parse_utc_time(std::string_view s) {
  constexpr std::string_view type = "UTCTime";
  if (s.size() != 13 || !all_digits(s.substr(0, 12)) || s[12] != 'Z')
    return bad_time(type, s, "expected YYMMDDhhmmssZ");
  const int yy = two_digits(s, 0);
  // Windowing: 49 becomes 2049 and 50 becomes 1950.
  const base::DateTime dt{yy < 50 ? 2000 + yy : 1900 + yy, two_digits(s, 2), two_digits(s, 4),
                          two_digits(s, 6), two_digits(s, 8), two_digits(s, 10)};
  auto t = base::of_date_time(dt);
  if (!t) return bad_time(type, s, "no such date and time");
  return *t;
}

std::string generalized_time_string(base::Ptime t) {
  if (!base::is_valid(t))
    throw std::out_of_range(fmt::format("GeneralizedTime: no time of day {} and picosecond {}", t.day, t.ps));
  const base::DateTime d = base::to_date_time(t);
  std::string s = fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", d.year, d.month, d.day, d.hour,
                              d.minute, d.second);
  if (const std::int64_t frac = base::frac_ps(t); frac != 0)
    s += fmt::format(".{:03d}", frac / (base::ps_per_second / 1000));
  s += 'Z';
  return s;
}

std::string utc_time_string(base::Ptime t) {
  if (!base::is_valid(t))
    throw std::out_of_range(fmt::format("UTCTime: no time of day {} and picosecond {}", t.day, t.ps));
  const base::DateTime d = base::to_date_time(t);
  // Only years inside parse_utc_time's window are written, so every written value reads back as
  // the same year.
  if (d.year < 1950 || d.year > 2049)
    throw std::out_of_range(fmt::format("UTCTime: year {} is outside 1950..2049", d.year));
  return fmt::format("{:02d}{:02d}{:02d}{:02d}{:02d}{:02d}Z", d.year % 100, d.month, d.day, d.hour,
                     d.minute, d.second);
}

Result<std::string> Utf8String::decode(Reader& r) const {
  auto at = r.scope(label);
  auto s = read_utf8(r);
  if (!s) return std::unexpected(std::move(s.error()));
  // The copy is owned, so it outlives the input bytes.
  return std::string(*s);
}

Result<std::string_view> Utf8View::decode(Reader& r) const {
  auto at = r.scope(label);
  return read_utf8(r);
}

Result<std::monostate> Null::decode(Reader& r) const {
  auto at = r.scope(label);
  auto e = VK_TRY(r.read(id::null));
  if (!e.content.empty()) return std::unexpected(r.error(e.offset, "NULL with content"));
  return std::monostate{};
}

Result<base::Ptime> GeneralizedTime::decode(Reader& r) const {
  auto at = r.scope(label);
  return read_time(r, id::generalized_time, parse_generalized_time);
}

void GeneralizedTime::write(Writer& w, base::Ptime t) const {
  write_string(w, id::generalized_time, generalized_time_string(t));
}

Result<base::Ptime> UtcTime::decode(Reader& r) const {
  auto at = r.scope(label);
  return read_time(r, id::utc_time, parse_utc_time);
}

void UtcTime::write(Writer& w, base::Ptime t) const { write_string(w, id::utc_time, utc_time_string(t)); }

bool Time::matches(std::uint8_t identifier) const {
  // Either tag matches, so Time can pick its element when used as an OPTIONAL component or as a
  // CHOICE alternative.
  return same_tag(identifier, id::utc_time) || same_tag(identifier, id::generalized_time);
}

Result<base::Ptime> Time::decode(Reader& r) const {
  auto at = r.scope(label);
  const auto next = r.peek();
  if (next && same_tag(*next, id::utc_time)) return read_time(r, id::utc_time, parse_utc_time);
  if (next && same_tag(*next, id::generalized_time))
    return read_time(r, id::generalized_time, parse_generalized_time);
  // At end of input, or on any other tag, the error is placed at the current offset.
  const std::string found = next ? tag_name(*next) : "end of input";
  return std::unexpected(r.error(r.offset(), "expected UTCTime or GeneralizedTime, found " + found));
}

}  // namespace der
