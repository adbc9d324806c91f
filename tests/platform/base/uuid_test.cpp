/*
 * Tests UUID text parsing, printing and version 4 generation, along with the strict hexadecimal
 * helpers and the byte-by-byte quoting used beside them.
 */
#include "platform/base/uuid.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"

namespace {

TEST(Uuid, ParsesEitherCaseAndPrintsLowerCase) {
  // Digit pairs map to bytes in order, so the first pair 01 is bytes[0] and the last pair ef is
  // bytes[15].
  for (const char* text : {"0123abcd-4567-89ef-0123-456789abcdef", "0123ABCD-4567-89EF-0123-456789ABCDEF"}) {
    const auto u = base::parse_uuid(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->bytes[0], 0x01);
    EXPECT_EQ(u->bytes[15], 0xef);
    EXPECT_EQ(base::to_string(*u), "0123abcd-4567-89ef-0123-456789abcdef");
  }
}

TEST(Uuid, RefusesAnythingButTheCanonicalText) {
  const std::vector<const char*> bad = {
      "",
      "0123abcd456789ef0123456789abcdef",       // no hyphens
      "0123abcd-4567-89ef-0123-456789abcde",    // 35 characters
      "0123abcd-4567-89ef-0123-456789abcdef0",  // 37 characters
      "0123abcd-4567-89ef-0123-456789abcdeg",   // not hexadecimal
      "0123abc-d4567-89ef-0123-456789abcdef",   // hyphen misplaced
      "{123abcd-4567-89ef-0123-456789abcdef",
  };
  for (const char* text : bad) EXPECT_FALSE(base::parse_uuid(text).has_value()) << text;
}

TEST(Uuid, Version4) {
  const base::Uuid a = base::uuid_v4();
  // A version 4 UUID has 4 in the high nibble of byte 6 and the bits 10 at the top of byte 8. Two
  // draws are expected to differ.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] & 0xc0, 0x80);
  EXPECT_NE(a, base::uuid_v4());
}

TEST(Hex, EncodesAndDecodesStrictly) {
  EXPECT_EQ(base::hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(base::hex_decode("00fF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(base::hex_decode("0"));
  EXPECT_FALSE(base::hex_decode("0g"));
}

TEST(Quote, EscapesByteByByte) {
  // Each byte is escaped on its own. \n, \t, \r and \b get their names, along with the quote and
  // the backslash. Other controls, DEL and every byte of 0x80 or above become a backslash and
  // three decimal digits, so UTF-8 é becomes \195\169.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\0", 1), R"("\000")"},
      {"\n\t\r\b\x0b\x1b\x7f", R"("\n\t\r\b\011\027\127")"},
      {"\xc3\xa9", R"("\195\169")"},
      {"it's", R"("it's")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::quoted(in), out);
}

}  // namespace
