#pragma once
// Ed25519 keys and signatures through OpenSSL. Keys travel as PEM texts
// (PKCS#8 for the private key, SubjectPublicKeyInfo for the public one); a
// key's id is the lower-case hex SHA-256 of its public key's DER encoding.
// Errors are texts that never hold key material.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sign {

template <typename T>
using Result = std::expected<T, std::string>;

struct KeyDeleter {
  void operator()(void* key) const;  // EVP_PKEY_free
};
using KeyHandle = std::unique_ptr<void, KeyDeleter>;

class PublicKey {
 public:
  static Result<PublicKey> from_pem(std::string_view pem);
  const std::string& pem() const { return pem_; }
  const std::string& id() const { return id_; }
  // Whether `signature` is this key's over `message`.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  friend class PrivateKey;
  static Result<PublicKey> of_handle(KeyHandle key);
  KeyHandle key_;
  std::string pem_;
  std::string id_;
};

class PrivateKey {
 public:
  static Result<PrivateKey> generate();
  static Result<PrivateKey> from_pem(std::string_view pem);
  // The PKCS#8 PEM text: a secret, for a file only its owner reads.
  Result<std::string> pem() const;
  const PublicKey& public_key() const { return public_; }
  Result<std::string> sign(std::string_view message) const;

 private:
  static Result<PrivateKey> of_handle(KeyHandle key);
  KeyHandle key_;
  PublicKey public_;
};

}  // namespace sign
