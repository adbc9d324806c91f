// Checksum notation.
#include <gtest/gtest.h>

#include <string>

#include "platform/opam/checksum.hpp"
#include "tests/support/param_names.hpp"

namespace {

using namespace opam;

// Sample digests of 32 and 64 hex digits. kSha512 repeats kSha256 to reach 128 digits.
const std::string kMd5 = "0cc175b9c0f1b6a831c399e269772661";
const std::string kSha256 = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
const std::string kSha512 = kSha256 + kSha256;

// `printed` is the expected to_string result after parsing `text`.
struct ValidCase {
  std::string text;
  HashKind kind;
  std::string printed;
};

class ValidChecksums : public testing::TestWithParam<ValidCase> {};

// Printing normalises the checksum. Kind names and digits come out lower case, and a bare 32-digit
// digest is given the "md5=" prefix.
TEST_P(ValidChecksums, ParseAndPrintLowerCase) {
  auto sum = parse_checksum(GetParam().text);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(sum->kind, GetParam().kind);
  EXPECT_EQ(to_string(*sum), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Opam, ValidChecksums,
    testing::Values(ValidCase{"md5=" + kMd5, HashKind::Md5, "md5=" + kMd5},
                    ValidCase{kMd5, HashKind::Md5, "md5=" + kMd5},
                    ValidCase{"MD5=0CC175B9C0F1B6A831C399E269772661", HashKind::Md5, "md5=" + kMd5},
                    ValidCase{"Sha256=" + kSha256, HashKind::Sha256, "sha256=" + kSha256},
                    ValidCase{"sha512=" + kSha512, HashKind::Sha512, "sha512=" + kSha512}),
    test_support::indexed_param_names([](const ValidCase& c) { return c.text; }));

// `error` is the full message expected: the input quoted in full, then the reason.
struct InvalidCase {
  std::string text;
  std::string error;
};

class InvalidChecksums : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidChecksums, SayWhy) {
  auto sum = parse_checksum(GetParam().text);
  ASSERT_FALSE(sum) << GetParam().text;
  EXPECT_EQ(sum.error(), GetParam().error);
}

// The cases show the order of checks: kind first, then length, then digits. "md5 =" fails on the
// kind because of the space. 31 digits plus "g" has the right length, so the error names the bad
// character. An "=" put in place of the seventeenth digit still gives 16+1+15 = 32 characters, so
// only the text before the first "=" is read as the kind. Empty input is taken as a bare md5 and
// fails on length.
INSTANTIATE_TEST_SUITE_P(
    Opam, InvalidChecksums,
    testing::Values(
        InvalidCase{"sha1=da39a3ee5e6b4b0d3255bfef95601890afd80709",
                    "invalid checksum \"sha1=da39a3ee5e6b4b0d3255bfef95601890afd80709\": unknown hash "
                    "kind, expected md5, sha256 or sha512"},
        InvalidCase{"md5=abc", "invalid checksum \"md5=abc\": md5 needs 32 hexadecimal digits"},
        InvalidCase{"sha256=" + kMd5, "invalid checksum \"sha256=" + kMd5 + "\": sha256 needs 64 hexadecimal digits"},
        InvalidCase{"md5=" + kMd5.substr(0, 31) + "g",
                    "invalid checksum \"md5=" + kMd5.substr(0, 31) + "g\": not a hexadecimal digit: \"g\""},
        InvalidCase{"md5 =" + kMd5, "invalid checksum \"md5 =" + kMd5 +
                                        "\": unknown hash kind, expected md5, sha256 or sha512"},
        InvalidCase{"md5=" + kMd5.substr(0, 16) + "=" + kMd5.substr(17),
                    "invalid checksum \"md5=" + kMd5.substr(0, 16) + "=" + kMd5.substr(17) +
                        "\": not a hexadecimal digit: \"=\""},
        InvalidCase{"", "invalid checksum \"\": md5 needs 32 hexadecimal digits"}),
    test_support::indexed_param_names([](const InvalidCase& c) { return c.text; }));

}  // namespace
