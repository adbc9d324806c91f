/*
 * Checks base::base64_encode and base::base64_decode against the standard vectors, every byte
 * value and a table of refused texts. The decoder is strict: it accepts only padded text in the
 * standard alphabet, the form the encoder writes. It reports each fault as a bad length, a
 * character offset or non-zero padding bits.
 */
#include "platform/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base::base64_encode(plain), encoded);
    auto back = base::base64_decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded << ": " << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0, 85, 170 and 255 leave remainders 0, 1, 2 and 0 when divided by 3, so every padding
  // shape is tried.
  for (std::size_t len = 0; len <= all.size(); len += 85) {
    auto s = all.substr(0, len);
    EXPECT_EQ(base::base64_decode(base::base64_encode(s)).value(), s);
  }
}

TEST(Base64, RefusesAnythingTheEncoderWouldNotWrite) {
  // Offsets count characters from zero. "YR==" fails because R carries low bits that the single
  // decoded byte cannot hold. Whitespace, a newline and the URL-safe '-' and '_' are all refused
  // rather than skipped.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"YQ", "invalid base64 length 2"},
      {"YQ=", "invalid base64 length 3"},
      {"YQ=a", "invalid base64 character at offset 2"},
      {"YR==", "non-zero padding bits at offset 1"},
      {"YWF=", "non-zero padding bits at offset 2"},
      {"YQ==YQ==", "invalid base64 character at offset 2"},
      {"A===", "invalid base64 character at offset 1"},
      {"====", "invalid base64 character at offset 0"},
      {"Zm9v\n", "invalid base64 length 5"},
      {"Zm 9", "invalid base64 character at offset 2"},
      {"Zm9-", "invalid base64 character at offset 3"},
      {"Zm9_", "invalid base64 character at offset 3"},
  };
  for (const auto& [text, error] : bad) {
    auto r = base::base64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
