#pragma once
// Password hashing for upload accounts: makes the stored user record from a
// name and password, and checks a presented password against such a record.
// Passwords, salts and hashes are byte strings, used exactly as given.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/representation.hpp"

namespace vardek_web_auth {

using representation::password_hash_t;
using representation::Pbkdf2_sha256;
using representation::Scrypt;
// scrypt_params(n, r, p) fills absent values with 16384, 8 and 1.
using representation::scrypt_params;
using representation::user_info;

inline constexpr std::size_t hash_length = 32;
inline constexpr std::size_t salt_length = 16;

// The parameters scrypt can work with: N a power of two above 1, r and p
// positive, and a work area that can be formed. The error names the parameter.
std::expected<void, std::string> check_scrypt_params(const scrypt_params& params);

// RFC 7914 scrypt with a 32-byte output.
std::expected<std::string, std::string> scrypt(std::string_view password, std::string_view salt,
                                               const scrypt_params& params);

// RFC 8018 PBKDF2 with HMAC-SHA-256 and a 32-byte output; count must be positive.
std::expected<std::string, std::string> pbkdf2_sha256(std::string_view password, std::string_view salt,
                                                      std::int64_t count);

// A fresh random salt and the scrypt hash of the password under it.
std::expected<user_info, std::string> hash(std::optional<scrypt_params> params, std::string username,
                                           std::string_view password, bool restricted);

// True exactly when the password hashes to the stored hash; false as well for
// a record whose parameters cannot be computed.
bool verify_password(std::string_view password, const user_info& user);

}  // namespace vardek_web_auth
