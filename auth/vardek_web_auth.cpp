/*
 * Makes and checks the password records of upload accounts with OpenSSL. hash draws a random salt
 * and derives an scrypt digest, and stores the parameters and salt in the record. verify_password
 * repeats the derivation with whatever the stored record holds, scrypt or PBKDF2-SHA-256, and
 * compares the result in constant time. Both scrypt paths first pass check_scrypt_params, which
 * bounds the parameters so that OpenSSL's int and size arguments cannot overflow; work_area then
 * supplies the exact memory cap. Every OpenSSL failure becomes a message through openssl_error,
 * which also empties the error queue.
 */
#include "auth/vardek_web_auth.hpp"
#include "platform/base/try.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <memory>

namespace vardek_web_auth {

namespace {

// The most recent OpenSSL error, and an empty queue for the next caller.
std::string openssl_error() {
  // The newest queued code is read without being popped; the queue is then cleared so that a later
  // failure is not reported with this one's text. A code of 0 means nothing was queued.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Bytes scrypt allocates: the 128·r·p block B and 128·r·(N + 2) for V, X and
// T, as OpenSSL counts them. Its memory cap must be at least this, and 0 is
// not "unlimited" there, so the cap is always this exact figure.
std::optional<std::uint64_t> work_area(const scrypt_params& params) {
  // Only reached after check_scrypt_params has refused non-positive values, so these casts keep
  // each value.
  const auto n = static_cast<std::uint64_t>(params.scrypt_n);
  const auto r = static_cast<std::uint64_t>(params.scrypt_r);
  const auto p = static_cast<std::uint64_t>(params.scrypt_p);
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  // With the defaults N=16384, r=8, p=1: blocks = 16384 + 2 + 1 = 16387 and bytes = 1024 · 16387 =
  // 16,780,288. 128·r cannot overflow because r is at most INT_MAX/128 by then.
  if (__builtin_add_overflow(n, 2 + p, &blocks) || __builtin_mul_overflow(128 * r, blocks, &bytes)) return std::nullopt;
  if (bytes > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return bytes;
}

// A default or empty string_view may carry a null pointer, and OpenSSL is given a real empty
// string instead.
const char* data_or_empty(std::string_view s) { return s.empty() ? "" : s.data(); }

bool same_hash(std::string_view computed, std::string_view stored) {
  // Lengths are compared first because CRYPTO_memcmp needs equal sizes; it does not stop at the
  // first differing byte. A stored hash of length 0 never matches a 32-byte result.
  return computed.size() == stored.size() && CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

}  // namespace

std::expected<void, std::string> check_scrypt_params(const scrypt_params& params) {
  const std::int64_t n = params.scrypt_n;
  const std::int64_t r = params.scrypt_r;
  const std::int64_t p = params.scrypt_p;
  // n & (n - 1) is zero only for powers of two: 16384 passes, while for 12288 (0x3000) the result
  // is 0x2000.
  if (n < 2 || (n & (n - 1)) != 0)
    return std::unexpected(fmt::format("scrypt_n must be a power of two greater than 1, not {}", n));
  if (r < 1) return std::unexpected(fmt::format("scrypt_r must be positive, not {}", r));
  if (p < 1) return std::unexpected(fmt::format("scrypt_p must be positive, not {}", p));
  // OpenSSL hands the 128·r·p bytes of B to PBKDF2 as an int.
  constexpr std::int64_t max_rp = INT_MAX / 128;
  // max_rp is 16,777,215. Dividing rather than multiplying keeps r·p ≤ max_rp checked without
  // overflow: with r = 8, p may reach 2,097,151.
  if (r > max_rp) return std::unexpected(fmt::format("scrypt_r {} is too large", r));
  if (p > max_rp / r) return std::unexpected(fmt::format("scrypt_p {} is too large for scrypt_r {}", p, r));
  // RFC 7914 requires N < 2^(128·r/8).
  if (16 * r < 63 && n >= (std::int64_t{1} << (16 * r)))
    return std::unexpected(fmt::format("scrypt_n {} is too large for scrypt_r {}", n, r));
  if (!work_area(params))
    return std::unexpected(fmt::format("scrypt_n {} with scrypt_r {} needs more memory than can be addressed", n, r));
  return {};
}

std::expected<std::string, std::string> scrypt(std::string_view password, std::string_view salt,
                                               const scrypt_params& params) {
  // Checked here as well because verify_password passes stored parameters straight in; passing
  // this check is what lets the work_area result below be dereferenced.
  VK_TRY(check_scrypt_params(params));
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_SCRYPT, nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return std::unexpected("scrypt unavailable: " + openssl_error());
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected("scrypt unavailable: " + openssl_error());

  std::uint64_t n = static_cast<std::uint64_t>(params.scrypt_n);
  // Both fit in 32 bits, since each is at most INT_MAX/128.
  auto r = static_cast<std::uint32_t>(params.scrypt_r);
  auto p = static_cast<std::uint32_t>(params.scrypt_p);
  std::uint64_t maxmem = *work_area(params);
  // The array points at the locals n, r, p and maxmem, which must outlive the derive call.
  // const_cast only fits the constructor's signature, since OpenSSL reads these buffers.
  const OSSL_PARAM settings[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(data_or_empty(password)),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(data_or_empty(salt)), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  // The output length, hash_length bytes, is what sets the size of the derived key.
  std::string out(hash_length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), settings) != 1)
    return std::unexpected("scrypt failed: " + openssl_error());
  return out;
}

std::expected<std::string, std::string> pbkdf2_sha256(std::string_view password, std::string_view salt,
                                                      std::int64_t count) {
  // PKCS5_PBKDF2_HMAC takes every length and the count as int, so larger values are refused rather
  // than truncated.
  if (count < 1 || count > INT_MAX)
    return std::unexpected(fmt::format("PBKDF2 iteration count must be between 1 and {}, not {}", INT_MAX, count));
  if (password.size() > INT_MAX || salt.size() > INT_MAX)
    return std::unexpected(std::string("PBKDF2 password or salt too long"));
  std::string out(hash_length, '\0');
  if (PKCS5_PBKDF2_HMAC(data_or_empty(password), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(data_or_empty(salt)), static_cast<int>(salt.size()),
                        static_cast<int>(count), EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return std::unexpected("PBKDF2 failed: " + openssl_error());
  return out;
}

std::expected<user_info, std::string> hash(std::optional<scrypt_params> params, std::string username,
                                           std::string_view password, bool restricted) {
  // An absent value means the defaults 16384, 8 and 1.
  const scrypt_params chosen = params.value_or(scrypt_params{});
  VK_TRY(check_scrypt_params(chosen));
  std::string salt(salt_length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return std::unexpected("no random salt: " + openssl_error());
  auto digest = VK_TRY(scrypt(password, salt, chosen));
  // Salt and parameters are kept with the digest so that verify_password can recompute it later.
  return user_info{std::move(username), Scrypt{std::move(digest), std::move(salt), chosen}, restricted};
}

bool verify_password(std::string_view password, const user_info& user) {
  struct Verifier {
    std::string_view password;
    bool operator()(const Scrypt& s) const {
      auto computed = scrypt(password, s.salt, s.params);
      // A failed derivation, such as one with stored parameters that check_scrypt_params refuses,
      // counts as a mismatch.
      return computed && same_hash(*computed, s.hash);
    }
    bool operator()(const Pbkdf2_sha256& k) const {
      auto computed = pbkdf2_sha256(password, k.salt, k.count);
      return computed && same_hash(*computed, k.hash);
    }
  };
  return std::visit(Verifier{password}, user.password_hash);
}

}  // namespace vardek_web_auth
