/*
 * Tests the der combinator library. Codecs for primitive types are composed with sequence, field,
 * optional_field, choice, explicit_tag, sequence_of and map, written with der::encode and read
 * back with der::decode_strict. Most tests feed hexadecimal tables through a type-erased decoder
 * and compare the outcome text, which names the schema path of the failing element and a byte
 * offset. Further tests fix the minimal forms the encoder writes, the behaviour on truncated
 * input, and the GeneralizedTime and UTCTime strings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/hex.hpp"
#include "platform/der/combinator.hpp"

namespace {

// Spaces only group the digits. A malformed table throws instead of becoming an input that fails
// to decode for the wrong reason.
std::string bytes(std::string_view hex) {
  std::string compact;
  for (char c : hex)
    if (c != ' ') compact += c;
  auto b = base::hex_decode(compact);
  if (!b) throw std::invalid_argument("bad hex in test: " + std::string(hex));
  return *b;
}

std::string hex(std::string_view b) { return base::hex_encode(b); }

// The decoding outcome as one text: "ok" or the error.
using Decoder = std::function<std::string(std::string_view)>;

template <der::Codec C>
Decoder decoder(C codec, std::size_t max_depth = der::Reader::default_max_depth) {
  // The lambda wraps any codec in one callable type so that codecs of different value types fit in
  // one table. The codec is copied into it, and the decoded value is dropped.
  return [codec, max_depth](std::string_view b) {
    auto r = der::decode_strict(codec, b, max_depth);
    return r ? std::string("ok") : r.error();
  };
}

struct Pair {
  std::string first;
  std::optional<std::string> second;
};

// The names "pair", "first" and "second" build error paths such as pair.first.
const auto pair_codec = der::sequence<Pair>("pair", der::field(&Pair::first, der::Utf8String{"first"}),
                                            der::optional_field(&Pair::second, der::Utf8String{"second"}));

// An unnamed CHOICE between an explicitly tagged [0] INTEGER and [1] NULL; the variant index
// records which tag was read.
const auto int_or_null =
    der::choice("", der::explicit_tag(0, der::Integer<std::int64_t>{}), der::explicit_tag(1, der::Null{}));

// Three explicit [0] layers around an INTEGER, used for the nesting bound: max_depth 3 admits it
// and 2 does not.
const auto nested3 = der::explicit_tag(0, der::explicit_tag(0, der::explicit_tag(0, der::Integer<int>{})));

// expected is matched as a substring, so a case can pin just the distinctive part of a longer
// message.
struct StrictCase {
  const char* name;
  Decoder decode;
  const char* input;     // hexadecimal
  const char* expected;  // "ok", or a part of the error text
};

TEST(DerStrict, AcceptsOnlyDistinguishedEncodings) {
  const auto integer = decoder(der::Integer<std::int64_t>{});
  const auto int32 = decoder(der::Integer<std::int32_t>{});
  const auto utf8 = decoder(der::Utf8String{});
  const auto null = decoder(der::Null{});
  const auto time = decoder(der::Time{});
  // Only distinguished encodings pass: minimal two's complement integers, shortest-form definite
  // lengths, primitive strings, a constructed SEQUENCE and explicit tags, and nothing after the
  // value. A length is checked against the bytes actually left before any content is read, which
  // the huge-length case relies on.
  const std::vector<StrictCase> cases = {
      {"integer", integer, "02 01 05", "ok"},
      {"integer redundant zero", integer, "02 02 00 05", "INTEGER not in minimal form"},
      {"integer redundant ones", integer, "02 02 FF 80", "INTEGER not in minimal form"},
      {"integer empty", integer, "02 00", "empty INTEGER"},
      {"integer nine bytes", integer, "02 09 01 00 00 00 00 00 00 00 00", "INTEGER: int overflow: 0x010000000000000000"},
      {"int32 just fits", int32, "02 04 7F FF FF FF", "ok"},
      {"int32 overflow", int32, "02 05 00 80 00 00 00", "INTEGER: int overflow: 0x0080000000"},
      {"int32 underflow", int32, "02 05 FF 7F FF FF FF", "INTEGER: int overflow: "},
      {"integer wrong tag", integer, "0C 01 05", "expected INTEGER, found UTF8String at byte 0"},
      {"high tag number form", integer, "1F 02 01 00", "expected INTEGER, found tag 0x1F"},
      {"long form for a short length", utf8, "0C 81 05 68 65 6C 6C 6F", "long form for the short length 5"},
      {"long form for 127", utf8, "0C 81 7F", "long form for the short length 127"},
      {"leading zero length byte", utf8, "0C 82 00 80", "leading zero octet"},
      {"indefinite primitive", utf8, "0C 80 61 00 00", "indefinite length"},
      {"reserved length octet", utf8, "0C FF", "reserved length octet 0xFF"},
      {"nine length octets", utf8, "0C 89 01 00 00 00 00 00 00 00 00", "length of 9 octets is too long"},
      {"length beyond the input", utf8, "0C 05 61", "length 5 exceeds the 1 bytes left"},
      {"huge length", utf8, "0C 88 FF FF FF FF FF FF FF FF", "exceeds the 0 bytes left"},
      {"length octets missing", utf8, "0C", "length octets missing"},
      {"length octets truncated", utf8, "0C 82 01", "length octets truncated"},
      {"empty input", utf8, "", "expected UTF8String, found end of input"},
      {"constructed UTF8String", utf8, "2C 07 0C 05 68 65 6C 6C 6F", "UTF8String must be primitive"},
      {"trailing byte", utf8, "0C 01 61 00", "trailing bytes"},
      {"null", null, "05 00", "ok"},
      {"null with content", null, "05 01 00", "NULL with content"},
      {"indefinite sequence", decoder(pair_codec), "30 80 0C 01 61 00 00", "indefinite length"},
      {"primitive sequence", decoder(pair_codec), "10 03 0C 01 61", "SEQUENCE must be constructed"},
      {"optional absent", decoder(pair_codec), "30 03 0C 01 61", "ok"},
      {"optional present", decoder(pair_codec), "30 06 0C 01 61 0C 01 62", "ok"},
      {"element after the last component", decoder(pair_codec), "30 06 0C 01 61 02 01 01",
       "pair: unexpected INTEGER after the last component at byte 5"},
      {"required component missing", decoder(pair_codec), "30 00",
       "pair.first: expected UTF8String, found end of input at byte 2"},
      {"child longer than its parent", decoder(pair_codec), "30 03 0C 02 61 62",
       "pair.first: length 2 exceeds the 1 bytes left at byte 2"},
      {"choice first", decoder(int_or_null), "A0 03 02 01 05", "ok"},
      {"choice second", decoder(int_or_null), "A1 02 05 00", "ok"},
      {"choice without match", decoder(int_or_null), "A2 02 05 00", "no alternative of the CHOICE matches [2]"},
      {"choice of nothing", decoder(int_or_null), "", "expected a CHOICE, found end of input"},
      {"primitive explicit tag", decoder(int_or_null), "80 01 05", "[0] must be constructed"},
      {"two values in an explicit tag", decoder(int_or_null), "A0 06 02 01 05 02 01 06",
       "unexpected INTEGER after the value of [0] at byte 5"},
      {"empty explicit tag", decoder(int_or_null), "A0 00", "expected INTEGER, found end of input"},
      {"nesting within the bound", decoder(nested3, 3), "A0 07 A0 05 A0 03 02 01 01", "ok"},
      {"nesting beyond the bound", decoder(nested3, 2), "A0 07 A0 05 A0 03 02 01 01", "nested deeper than 2 levels"},
      {"generalized time", time, "18 0F 32 30 32 34 30 35 30 31 31 30 32 30 33 30 5A", "ok"},
      {"utc time", time, "17 0D 32 34 30 35 30 31 31 30 32 30 33 30 5A", "ok"},
      {"time of another type", time, "0C 01 61", "expected UTCTime or GeneralizedTime, found UTF8String"},
      {"constructed time", time, "38 00", "GeneralizedTime must be primitive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = c.decode(bytes(c.input));
    if (std::string_view(c.expected) == "ok")
      EXPECT_EQ(outcome, "ok");
    else
      EXPECT_NE(outcome.find(c.expected), std::string::npos) << outcome;
  }
}

TEST(DerStrict, OverflowTextComesFirst) {
  // The overflow message comes first, and the codec's name and the element's byte offset follow in
  // parentheses.
  const auto r = der::decode_strict(der::Integer<std::int64_t>{"delta"}, bytes("02 09 00 FF FF FF FF FF FF FF FF"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "INTEGER: int overflow: 0x00ffffffffffffffff (delta at byte 0)");
}

TEST(DerStrict, EveryTruncationFailsCleanly) {
  // A SEQUENCE with an optional present, cut at every length: nothing may
  // decode and nothing may be read past the cut.
  const std::string whole = der::encode(pair_codec, Pair{"abc", "de"});
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const std::string cut = whole.substr(0, n);  // its own allocation, so ASan sees overreads
    EXPECT_FALSE(der::decode_strict(pair_codec, cut).has_value()) << n;
  }
  // The full encoding must decode, so each failure above comes from the cut and not from the
  // schema.
  EXPECT_TRUE(der::decode_strict(pair_codec, whole).has_value());
}

// expected is nullopt for texts that must be refused; frac_ps is the sub-second part in
// picoseconds.
struct TimeCase {
  const char* text;
  std::optional<base::DateTime> expected;
  std::int64_t frac_ps;
};

TEST(DerTime, GeneralizedTimeStrings) {
  constexpr std::int64_t ms = base::ps_per_second / 1000;
  // GeneralizedTime needs seconds and a Z. A fraction needs a dot and at least one digit; twelve
  // digits are kept and the rest cut off, and trailing zeros are accepted. Hour 24 is refused.
  const std::vector<TimeCase> cases = {
      {"20240501102030Z", base::DateTime{2024, 5, 1, 10, 20, 30}, 0},
      {"20240501102030.123Z", base::DateTime{2024, 5, 1, 10, 20, 30}, 123 * ms},
      {"20240501102030.500Z", base::DateTime{2024, 5, 1, 10, 20, 30}, 500 * ms},  // written by older encoders
      {"20240501102030.000Z", base::DateTime{2024, 5, 1, 10, 20, 30}, 0},
      {"20240501102030.5Z", base::DateTime{2024, 5, 1, 10, 20, 30}, 500 * ms},
      {"20240501102030.1234567890129Z", base::DateTime{2024, 5, 1, 10, 20, 30}, 123'456'789'012},
      {"00000101000000Z", base::DateTime{0, 1, 1, 0, 0, 0}, 0},
      {"2024050110Z", std::nullopt, 0},       // minutes and seconds missing
      {"202405011020Z", std::nullopt, 0},     // seconds missing
      {"20240501102030", std::nullopt, 0},    // no Z
      {"20240501102030+0100", std::nullopt, 0},
      {"20240501102030,5Z", std::nullopt, 0},
      {"20240501102030.Z", std::nullopt, 0},
      {"20240501102030ZZ", std::nullopt, 0},
      {"20240501240000Z", std::nullopt, 0},   // midnight is 000000 of the next day
      {"20240230000000Z", std::nullopt, 0},
      {"20240501102060Z", std::nullopt, 0},
      {"2024-5-01102030Z", std::nullopt, 0},
      {"+0240501102030Z", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = der::parse_generalized_time(c.text);
    if (!c.expected) {
      ASSERT_FALSE(t.has_value());
      // rfind from position 0 checks that the error starts with this prefix.
      EXPECT_EQ(t.error().rfind("invalid GeneralizedTime \"", 0), 0u) << t.error();
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(*t, base::of_date_time(*c.expected, c.frac_ps));
  }
}

TEST(DerTime, UtcTimeStrings) {
  // Two-digit years 50 to 99 read as 1950 to 1999 and 00 to 49 as 2000 to 2049. A fraction is
  // refused.
  const std::vector<TimeCase> cases = {
      {"240501102030Z", base::DateTime{2024, 5, 1, 10, 20, 30}, 0},
      {"500101000000Z", base::DateTime{1950, 1, 1, 0, 0, 0}, 0},
      {"491231235959Z", base::DateTime{2049, 12, 31, 23, 59, 59}, 0},
      {"2405011020Z", std::nullopt, 0},
      {"240501102030", std::nullopt, 0},
      {"240501102030+0000", std::nullopt, 0},
      {"240501102030.5Z", std::nullopt, 0},
      {"241301000000Z", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = der::parse_utc_time(c.text);
    ASSERT_EQ(t.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(*t, base::of_date_time(*c.expected));
    }
  }
}

TEST(DerTime, WritesGeneralizedTimeWithTruncatedMilliseconds) {
  const base::Ptime second = *base::of_date_time({2024, 5, 1, 10, 20, 30});
  // plus adds picoseconds within the same day without normalising; every amount here stays far
  // below a day.
  const auto plus = [&](std::int64_t ps) { return base::Ptime{second.day, second.ps + ps}; };
  constexpr std::int64_t us = base::ps_per_second / 1'000'000;
  EXPECT_EQ(der::generalized_time_string(second), "20240501102030Z");
  EXPECT_EQ(der::generalized_time_string(plus(123'456 * us)), "20240501102030.123Z");
  EXPECT_EQ(der::generalized_time_string(plus(500'000 * us)), "20240501102030.500Z");
  // The fraction is truncated to milliseconds, yet any non-zero fraction still prints three
  // digits, so 400 microseconds and a single picosecond both give .000.
  EXPECT_EQ(der::generalized_time_string(plus(400 * us)), "20240501102030.000Z");
  EXPECT_EQ(der::generalized_time_string(plus(1)), "20240501102030.000Z");
  EXPECT_EQ(der::utc_time_string(second), "240501102030Z");
  // der::Time writes GeneralizedTime here. The 15-character text follows the header 180f, where
  // 0x0f is its length.
  EXPECT_EQ(hex(der::encode(der::Time{}, second)), "180f" + hex("20240501102030Z"));
  // A negative ps and a year UTCTime cannot hold both throw std::out_of_range rather than return
  // an error.
  EXPECT_THROW(der::generalized_time_string(base::Ptime{0, -1}), std::out_of_range);
  EXPECT_THROW(der::utc_time_string(*base::of_date_time({2050, 1, 1, 0, 0, 0})), std::out_of_range);
}

TEST(DerInteger, MinimalTwosComplement) {
  // Two's complement in the fewest octets. 128 needs a leading zero octet so its top bit does not
  // read as a sign, and -129 likewise needs ff7f. The 64-bit extremes take all eight octets.
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "020100"},
      {127, "02017f"},
      {128, "02020080"},
      {256, "02020100"},
      {-1, "0201ff"},
      {-128, "020180"},
      {-129, "0202ff7f"},
      {32767, "02027fff"},
      {32768, "0203008000"},
      {std::numeric_limits<std::int64_t>::max(), "02087fffffffffffffff"},
      {std::numeric_limits<std::int64_t>::min(), "02088000000000000000"},
  };
  const der::Integer<std::int64_t> codec{};
  for (const auto& [value, encoding] : cases) {
    SCOPED_TRACE(value);
    const std::string b = der::encode(codec, value);
    EXPECT_EQ(hex(b), encoding);
    // size must predict the encoded length without encoding.
    EXPECT_EQ(codec.size(value), b.size());
    EXPECT_EQ(der::decode_strict(codec, b), value);
  }
}

TEST(DerLength, ShortestForm) {
  // Lengths up to 127 fit in one octet. Above that, a first octet 0x81, 0x82 or 0x83 gives the
  // count of length octets that follow, so 70000 (0x011170) needs three.
  const std::vector<std::pair<std::size_t, const char*>> cases = {
      {0, "0c00"},     {127, "0c7f"},     {128, "0c8180"},        {200, "0c81c8"},
      {255, "0c81ff"}, {256, "0c820100"}, {70000, "0c83011170"},
  };
  for (const auto& [length, header] : cases) {
    SCOPED_TRACE(length);
    const std::string text(length, 'x');
    const std::string b = der::encode(der::Utf8String{}, text);
    // The header is everything before the content bytes, and header_size must agree with it.
    EXPECT_EQ(hex(b.substr(0, b.size() - length)), header);
    EXPECT_EQ(der::header_size(length) + length, b.size());
    EXPECT_EQ(der::decode_strict(der::Utf8String{}, b), text);
  }
}

TEST(DerString, OctetsAreCarriedUnchanged) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // All 256 byte values survive Utf8String, so decoding does not enforce the UTF-8 rules.
  const auto back = der::decode_strict(der::Utf8String{}, der::encode(der::Utf8String{}, all));
  EXPECT_EQ(back, all);
  const std::string encoded = der::encode(der::Utf8String{}, all);
  // Utf8View points into encoded, so it is valid only while encoded lives. A 256-byte content has
  // a four-byte header (the tag, 0x82 and two length octets), hence the offset 4.
  const auto view = der::decode_strict(der::Utf8View{}, encoded);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->data(), encoded.data() + 4);  // a view into the input, not a copy
}

struct Line {
  std::int64_t delta = 0;
  std::string text;
  // The defaulted equality lets decoded vectors be compared whole.
  bool operator==(const Line&) const = default;
};

// A SEQUENCE OF Line records, each a SEQUENCE of delta and data; the names build error paths such
// as lines[1].delta.
const auto lines_codec = der::sequence_of(
    "lines", der::sequence<Line>("", der::field(&Line::delta, der::Integer<std::int64_t>{"delta"}),
                                 der::field(&Line::text, der::Utf8String{"data"})));

TEST(DerSchema, SequencesRoundTripInOrder) {
  const std::vector<Line> lines = {{3, "c"}, {2, "b"}, {-1, ""}};
  // Elements are written in vector order, not sorted, and an empty vector encodes as an empty
  // SEQUENCE.
  const std::string b = der::encode(lines_codec, lines);
  EXPECT_EQ(hex(b), "3017" "3006020103" "0c0163" "3006020102" "0c0162" "30050201ff" "0c00");
  EXPECT_EQ(der::decode_strict(lines_codec, b), lines);
  EXPECT_EQ(hex(der::encode(lines_codec, std::vector<Line>{})), "3000");
  EXPECT_EQ(der::decode_strict(lines_codec, bytes("3000")), std::vector<Line>{});
}

TEST(DerSchema, ErrorsNameTheElementPath) {
  // The second line carries a UTF8String where the delta belongs.
  const std::string b = bytes("3010" "3006020103" "0c0163" "3006" "0c0162" "0c0162");
  // Byte 12 is the outer header (2 bytes), plus the whole first line (8 bytes), plus the second
  // line's header (2 bytes).
  const auto r = der::decode_strict(lines_codec, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "lines[1].delta: expected INTEGER, found UTF8String at byte 12");
}

TEST(DerSchema, OptionalComponentsAreLeftOutWhenAbsent) {
  // An absent optional writes nothing, so the sequence holds only the first string.
  EXPECT_EQ(hex(der::encode(pair_codec, Pair{"a", std::nullopt})), "30030c0161");
  EXPECT_EQ(hex(der::encode(pair_codec, Pair{"a", "b"})), "30060c01610c0162");
  const auto absent = der::decode_strict(pair_codec, bytes("30030c0161"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->second, std::nullopt);
}

TEST(DerSchema, ChoiceKeepsTheAlternativeEvenForEqualTypes) {
  using V = std::variant<std::int64_t, std::monostate>;
  EXPECT_EQ(hex(der::encode(int_or_null, V(std::in_place_index<0>, 5))), "a003020105");
  EXPECT_EQ(hex(der::encode(int_or_null, V(std::in_place_index<1>))), "a1020500");
  // Both alternatives carry the same C++ type, so the variant index rather than the value type
  // decides the tag, both when decoding and when encoding again.
  const auto twins = der::choice("", der::explicit_tag(0, der::Integer<int>{}), der::explicit_tag(1, der::Integer<int>{}));
  const auto second = der::decode_strict(twins, bytes("a103020107"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->index(), 1u);
  EXPECT_EQ(hex(der::encode(twins, *second)), "a103020107");
}

TEST(DerSchema, ConversionErrorsPassUnchanged) {
  // map converts the decoded value with the first function and back with the second before
  // encoding. Its error string comes back as is, without the name n or a byte offset.
  const auto even = der::map(
      der::Integer<int>{"n"},
      [](int n) -> der::Result<int> {
        if (n % 2 != 0) return std::unexpected(std::string("odd number"));
        return n;
      },
      [](int n) { return n; });
  EXPECT_EQ(der::decode_strict(even, bytes("020104")), 4);
  EXPECT_EQ(der::decode_strict(even, bytes("020105")).error(), "odd number");
}

}  // namespace
