/*
 * Checks the password code. The scrypt and PBKDF2-HMAC-SHA-256 outputs are compared against the
 * RFC 7914 vectors. It also tests how scrypt parameters take defaults and are validated, that hash
 * builds user records with a fresh salt, and that verify_password handles scrypt, PBKDF2 and empty
 * records. The helpers keep the tests short: hashed builds a user record with a cheap work factor
 * and throws on failure, and scrypt_form reads the scrypt variant of a record.
 */
#include "auth/vardek_web_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/hex.hpp"

namespace {

namespace auth = vardek_web_auth;
using auth::scrypt_params;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string unhex(std::string_view hex) { return base::hex_decode(hex).value(); }

// A cheap work factor for tests that are not about the parameters.
const scrypt_params small{1024, 8, 1};

// The last argument of hash sets the record's `restricted` flag, as the default-parameters test
// checks.
auth::user_info hashed(std::string_view password, std::optional<scrypt_params> params = small) {
  auto u = auth::hash(params, "alice", password, false);
  if (!u) throw std::runtime_error(u.error());
  return *u;
}

// std::get throws std::bad_variant_access when the record holds another hash form.
const auth::Scrypt& scrypt_form(const auth::user_info& u) { return std::get<auth::Scrypt>(u.password_hash); }

// RFC 7914, section 12; the first 32 bytes of each 64-byte output.
TEST(Scrypt, MatchesTheRfcVectors) {
  struct Case {
    std::string password, salt;
    scrypt_params params;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "", {16, 1, 1}, "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"},
      {"password", "NaCl", {1024, 8, 16}, "fdbd3b3503022e9ce32cbf4b30fff9929ef2dade990193adfba0bad98ef7bfaa"},
      {"pleaseletmein", "SodiumChloride", {16384, 8, 1},
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // Comparing against a 32-byte decoded vector shows that scrypt yields 32 bytes, a prefix of
    // the RFC's 64-byte output.
    EXPECT_EQ(auth::scrypt(c.password, c.salt, c.params).value(), unhex(c.hex));
  }
}

// RFC 7914, section 11 (PBKDF2-HMAC-SHA-256); the first 32 bytes of each 64-byte output.
TEST(Pbkdf2Sha256, MatchesTheRfcVectors) {
  EXPECT_EQ(auth::pbkdf2_sha256("passwd", "salt", 1).value(),
            unhex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"));
  EXPECT_EQ(auth::pbkdf2_sha256("Password", "NaCl", 80000).value(),
            unhex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"));
  // Zero iterations is refused rather than returning a key.
  EXPECT_FALSE(auth::pbkdf2_sha256("passwd", "salt", 0));
}

// Each of N, r and p falls back to its own default on its own, so one can be absent while the
// others are given.
TEST(ScryptParams, AbsentValuesTakeTheDefaults) {
  EXPECT_EQ(scrypt_params(), scrypt_params(16384, 8, 1));
  EXPECT_EQ(scrypt_params(std::nullopt), scrypt_params(16384, 8, 1));
  EXPECT_EQ(scrypt_params(std::nullopt, 4), scrypt_params(16384, 4, 1));
  EXPECT_EQ(scrypt_params(1024, std::nullopt, 2), scrypt_params(1024, 8, 2));
}

// For each bad value, check_scrypt_params must name the parameter first, and hash must give that
// same message. The scrypt call itself must refuse the value too. N must be a power of two above
// 1. With r = 1, 2^16 is refused while 2^15, checked below, is accepted.
TEST(ScryptParams, ErrorsNameTheParameter) {
  struct Case {
    scrypt_params params;
    std::string names;
  };
  const std::vector<Case> cases = {
      {{1000, 8, 1}, "scrypt_n"},
      {{1, 8, 1}, "scrypt_n"},
      {{0, 8, 1}, "scrypt_n"},
      {{-1024, 8, 1}, "scrypt_n"},
      {{std::int64_t{1} << 16, 1, 1}, "scrypt_n"},  // N must stay below 2^(16·r)
      {{std::int64_t{1} << 62, 8, 1}, "scrypt_n"},  // no addressable work area
      {{1024, 0, 1}, "scrypt_r"},
      {{1024, -8, 1}, "scrypt_r"},
      {{1024, std::int64_t{1} << 32, 1}, "scrypt_r"},
      {{1024, 8, 0}, "scrypt_p"},
      {{1024, 8, -1}, "scrypt_p"},
      {{1024, 8, std::int64_t{1} << 30}, "scrypt_p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.params.scrypt_n << "/" << c.params.scrypt_r << "/" << c.params.scrypt_p);
    auto checked = auth::check_scrypt_params(c.params);
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error(), StartsWith(c.names));
    auto made = auth::hash(c.params, "alice", "secret", false);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), checked.error());
    EXPECT_FALSE(auth::scrypt("secret", "salt", c.params));
  }
  EXPECT_TRUE(auth::check_scrypt_params({}));
  EXPECT_TRUE(auth::check_scrypt_params({std::int64_t{1} << 15, 1, 1}));
}

TEST(Hash, DrawsAFreshSaltEachTime) {
  const auto first = hashed("secret");
  const auto second = hashed("secret");
  EXPECT_EQ(scrypt_form(first).salt.size(), auth::salt_length);
  EXPECT_EQ(scrypt_form(first).hash.size(), auth::hash_length);
  EXPECT_NE(scrypt_form(first).salt, scrypt_form(second).salt);
  EXPECT_NE(scrypt_form(first).hash, scrypt_form(second).hash);
  EXPECT_TRUE(auth::verify_password("secret", first));
  EXPECT_TRUE(auth::verify_password("secret", second));
}

TEST(Hash, UsesTheDefaultsWithoutParameters) {
  const auto u = auth::hash(std::nullopt, "bob", "secret", true).value();
  EXPECT_EQ(u.username, "bob");
  EXPECT_TRUE(u.restricted);
  EXPECT_EQ(scrypt_form(u).params, scrypt_params(16384, 8, 1));
  // The stored hash is scrypt over the stored salt with the default parameters, which is what
  // verification recomputes.
  EXPECT_EQ(scrypt_form(u).hash, auth::scrypt("secret", scrypt_form(u).salt, {}).value());
}

// Beyond the 32 MiB that OpenSSL's older scrypt entry point allows by default.
TEST(Hash, WorksBeyondThirtyTwoMebibytes) {
  // The main array alone is 128·r·N = 128·8·32768 bytes = 32 MiB. The working buffers take the
  // total past that limit.
  const auto u = hashed("secret", scrypt_params{32768, 8, 1});
  EXPECT_TRUE(auth::verify_password("secret", u));
}

TEST(VerifyPassword, RejectsAnythingButTheExactPassword) {
  const auto u = hashed("secret");
  // Near misses of case, whitespace, a prefix or a suffix all fail, so no trimming or normalising
  // takes place.
  for (const char* wrong : {"", "Secret", "secret\n", " secret", "secre", "secret2"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(auth::verify_password(wrong, u));
  }
  EXPECT_TRUE(auth::verify_password("secret", u));
}

// Flipping one salt bit, swapping in the default parameters or an invalid N each make verification
// fail. This shows it recomputes with the record's own salt and parameters, and that unusable
// parameters give false.
TEST(VerifyPassword, UsesTheStoredSaltAndParameters) {
  const auto u = hashed("secret", scrypt_params{1024, 8, 1});
  auto other_salt = u;
  std::get<auth::Scrypt>(other_salt.password_hash).salt[0] ^= 1;
  EXPECT_FALSE(auth::verify_password("secret", other_salt));
  auto defaults = u;
  std::get<auth::Scrypt>(defaults.password_hash).params = scrypt_params{};
  EXPECT_FALSE(auth::verify_password("secret", defaults));
  auto unusable = u;
  std::get<auth::Scrypt>(unusable.password_hash).params = scrypt_params{1000, 8, 1};
  EXPECT_FALSE(auth::verify_password("secret", unusable));
}

TEST(VerifyPassword, DisabledUsersRejectEveryPassword) {
  // A scrypt record with an empty hash and salt matches no password, including the empty one and
  // the user name.
  const auth::user_info disabled{"gone", auth::Scrypt{"", "", scrypt_params{}}, true};
  for (const char* password : {"", "secret", "gone"}) {
    SCOPED_TRACE(password);
    EXPECT_FALSE(auth::verify_password(password, disabled));
  }
}

// These are the RFC's one-iteration PBKDF2 vector, stored as a record. Changing the iteration
// count to 2, or to 0, makes the check fail instead of raising an error.
TEST(VerifyPassword, ChecksPbkdf2Records) {
  const std::string stored = unhex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  const auth::user_info u{"old", auth::Pbkdf2_sha256{stored, "salt", 1}, false};
  EXPECT_TRUE(auth::verify_password("passwd", u));
  EXPECT_FALSE(auth::verify_password("password", u));
  EXPECT_FALSE(auth::verify_password("passwd", auth::user_info{"old", auth::Pbkdf2_sha256{stored, "salt", 2}, false}));
  EXPECT_FALSE(auth::verify_password("passwd", auth::user_info{"old", auth::Pbkdf2_sha256{stored, "salt", 0}, false}));
  // A stored hash of another length never matches, not even its own prefix.
  EXPECT_FALSE(
      auth::verify_password("passwd", auth::user_info{"old", auth::Pbkdf2_sha256{stored.substr(0, 16), "salt", 1}, false}));
}

}  // namespace
