/*
 * Checks base::parse_int against a table in which std::nullopt means the text must be refused.
 */
#include "platform/base/integer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct Case {
  const char* text;
  std::optional<std::int64_t> value;
};

TEST(IntOfString, ReadsTheUsualIntegerSyntax) {
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // The prefixes 0x, 0o, 0b and 0u match in either case. Underscores may follow any digit, even at
  // the end, but may not start the digits. Hexadecimal and 0u texts that fit 64 unsigned bits wrap
  // into two's complement, so 0xFFFFFFFFFFFFFFFF is -1, while plain decimal must fit int64 itself.
  const Case cases[] = {
      {"42", 42}, {"+42", 42}, {"-42", -42}, {"00012", 12}, {"0", 0},
      {"0x1F", 31}, {"0X1f", 31}, {"-0x10", -16}, {"0o17", 15}, {"0O17", 15}, {"0b101", 5}, {"0B101", 5},
      {"0u42", 42}, {"1_000", 1000}, {"1__0_", 10}, {"0_1", 1},
      {"9223372036854775807", max}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", min}, {"-9223372036854775809", std::nullopt},
      {"0x7FFFFFFFFFFFFFFF", max}, {"0x8000000000000000", min}, {"0xFFFFFFFFFFFFFFFF", -1},
      {"-0x8000000000000000", min}, {"0x10000000000000000", std::nullopt},
      {"18446744073709551615", std::nullopt}, {"0u18446744073709551615", -1},
      {"", std::nullopt}, {"-", std::nullopt}, {"_1", std::nullopt}, {"0x", std::nullopt}, {"0x_1", std::nullopt},
      {"1e3", std::nullopt}, {"12a", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"0xg", std::nullopt}, {"0b2", std::nullopt}, {"0o8", std::nullopt}, {"--1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base::parse_int(c.text), c.value) << c.text;
}

}  // namespace
