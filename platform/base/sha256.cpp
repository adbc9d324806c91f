/*
 * Computes SHA-256 through OpenSSL's EVP interface, either all at once or incrementally with a
 * Sha256 object that owns an EVP digest context. The constructor sets the context up, update feeds
 * pieces in order, and finish writes the digest. Each OpenSSL failure becomes a
 * std::runtime_error.
 */
#include "platform/base/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace base {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

// A context that EVP_MD_CTX_new could not allocate is also reported as unavailable.
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
  if (EVP_DigestUpdate(ctx_->md, piece.data(), piece.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::finish() {
  // EVP_MAX_MD_SIZE bytes; len tells how many were written.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, md.data(), &len) != 1) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::string sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

}  // namespace base
