#pragma once
// Codecs of the primitive types: INTEGER, UTF8String, NULL, UTCTime and
// GeneralizedTime. A codec reads or writes one whole element; its label names
// the element in error texts (see combinator.hpp for the codec interface).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/base/ptime.hpp"
#include "platform/der/wire.hpp"

namespace der {

// INTEGER content: minimal two's complement. A value outside [min, max]
// fails with a text that begins "INTEGER: int overflow: ".
Result<std::int64_t> read_integer(Reader& r, std::int64_t min, std::int64_t max);
std::size_t integer_size(std::int64_t v);  // whole element
void write_integer(Writer& w, std::int64_t v);

// Strings are carried unchanged: no character-set check either way.
Result<std::string_view> read_utf8(Reader& r);
std::size_t string_size(std::string_view s);  // whole element
void write_string(Writer& w, std::uint8_t identifier, std::string_view s);

// Time strings. Accepted: UTCTime "YYMMDDhhmmssZ" (YY < 50 is 20YY) and
// GeneralizedTime "YYYYMMDDhhmmss[.f+]Z", the fraction truncated to
// picoseconds; no offsets, seconds required, hour 24 and second 60 refused.
// Written: GeneralizedTime with ".fff" (truncated milliseconds) only when
// the time has a fraction of a second, the form existing records carry.
std::expected<base::Ptime, std::string> parse_generalized_time(std::string_view s);
std::expected<base::Ptime, std::string> parse_utc_time(std::string_view s);
std::string generalized_time_string(base::Ptime t);  // throws std::out_of_range for an invalid time
std::string utc_time_string(base::Ptime t);          // also throws outside 1950..2049

template <class Int>
struct Integer {
  static_assert(std::is_signed_v<Int> && sizeof(Int) <= sizeof(std::int64_t));
  using value_type = Int;
  std::string_view label;

  bool matches(std::uint8_t identifier) const { return same_tag(identifier, id::integer); }
  Result<Int> decode(Reader& r) const {
    auto at = r.scope(label);
    auto v = read_integer(r, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<Int>(*v);
  }
  std::size_t size(Int v) const { return integer_size(v); }
  void write(Writer& w, Int v) const { write_integer(w, v); }
};

// Decodes to an owned copy of the content.
struct Utf8String {
  using value_type = std::string;
  std::string_view label;

  bool matches(std::uint8_t identifier) const { return same_tag(identifier, id::utf8_string); }
  Result<std::string> decode(Reader& r) const;
  std::size_t size(std::string_view s) const { return string_size(s); }
  void write(Writer& w, std::string_view s) const { write_string(w, id::utf8_string, s); }
};

// Decodes to a view into the input, valid as long as the input is.
struct Utf8View {
  using value_type = std::string_view;
  std::string_view label;

  bool matches(std::uint8_t identifier) const { return same_tag(identifier, id::utf8_string); }
  Result<std::string_view> decode(Reader& r) const;
  std::size_t size(std::string_view s) const { return string_size(s); }
  void write(Writer& w, std::string_view s) const { write_string(w, id::utf8_string, s); }
};

struct Null {
  using value_type = std::monostate;
  std::string_view label;

  bool matches(std::uint8_t identifier) const { return same_tag(identifier, id::null); }
  Result<std::monostate> decode(Reader& r) const;
  std::size_t size(std::monostate) const { return 2; }
  void write(Writer& w, std::monostate) const { w.header(id::null, 0); }
};

struct GeneralizedTime {
  using value_type = base::Ptime;
  std::string_view label;

  bool matches(std::uint8_t identifier) const { return same_tag(identifier, id::generalized_time); }
  Result<base::Ptime> decode(Reader& r) const;
  std::size_t size(base::Ptime t) const { return string_size(generalized_time_string(t)); }
  void write(Writer& w, base::Ptime t) const;
};

struct UtcTime {
  using value_type = base::Ptime;
  std::string_view label;

  bool matches(std::uint8_t identifier) const { return same_tag(identifier, id::utc_time); }
  Result<base::Ptime> decode(Reader& r) const;
  std::size_t size(base::Ptime t) const { return string_size(utc_time_string(t)); }
  void write(Writer& w, base::Ptime t) const;
};

// CHOICE of UTCTime and GeneralizedTime; always written as GeneralizedTime.
struct Time {
  using value_type = base::Ptime;
  std::string_view label;

  bool matches(std::uint8_t identifier) const;
  Result<base::Ptime> decode(Reader& r) const;
  std::size_t size(base::Ptime t) const { return GeneralizedTime{label}.size(t); }
  void write(Writer& w, base::Ptime t) const { GeneralizedTime{label}.write(w, t); }
};

}  // namespace der
