/*
 * Wraps OpenSSL Ed25519 keys behind KeyHandle. Both key classes are built only through of_handle.
 * PrivateKey::of_handle copies the raw public half into a new public-only key and hands it to
 * PublicKey::of_handle, which caches that key's PEM text and its id, the hex SHA-256 of its DER
 * encoding. The from_pem paths go through ed25519_of_pem, which refuses any key type other than
 * Ed25519. sign and verify use the one-shot EVP_DigestSign and EVP_DigestVerify calls.
 */
#include "platform/sign/ed25519.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"

namespace sign {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

EVP_PKEY* raw(const KeyHandle& key) { return static_cast<EVP_PKEY*>(key.get()); }

// A size of zero or less, from an empty or failing BIO, gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string{};
}

Bio read_bio(std::string_view text) {
  // The memory BIO reads `text` in place, so `text` must outlive it; ed25519_of_pem keeps both
  // within one scope.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// The key of a PEM text as `read` (PEM_read_bio_PUBKEY or _PrivateKey) finds
// it; only an Ed25519 one is taken.
template <typename Read>
Result<KeyHandle> ed25519_of_pem(std::string_view pem, Read read, const char* not_a_key) {
  Bio bio = read_bio(pem);
  // A failed BIO allocation is reported the same way as unreadable PEM.
  KeyHandle key(bio ? read(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(not_a_key);
  // An RSA or EC key in valid PEM parses here but is still refused.
  if (EVP_PKEY_get_base_id(raw(key)) != EVP_PKEY_ED25519) return std::unexpected("not an Ed25519 key");
  return key;
}

}  // namespace

void KeyDeleter::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

Result<PublicKey> PublicKey::of_handle(KeyHandle key) {
  Bio pem(BIO_new(BIO_s_mem()), &BIO_free);
  if (!pem || PEM_write_bio_PUBKEY(pem.get(), raw(key)) != 1) return std::unexpected("cannot encode the public key");
  unsigned char* der = nullptr;
  const int der_size = i2d_PUBKEY(raw(key), &der);
  if (der_size <= 0) return std::unexpected("cannot encode the public key");
  // i2d_PUBKEY allocates `der` because it was passed as null; it is released with OPENSSL_free as
  // soon as the digest is taken.
  const std::string digest = base::sha256(std::string_view(reinterpret_cast<const char*>(der), der_size));
  OPENSSL_free(der);
  PublicKey k;
  k.key_ = std::move(key);
  k.pem_ = bio_text(pem.get());
  k.id_ = base::hex_encode(digest);
  return k;
}

Result<PublicKey> PublicKey::from_pem(std::string_view pem) {
  auto key = ed25519_of_pem(pem, PEM_read_bio_PUBKEY, "not a PEM public key");
  if (!key) return std::unexpected(key.error());
  return of_handle(std::move(*key));
}

// Any failure gives false, whether context allocation, initialisation, a signature of the wrong
// length or a mismatch, and none is told apart.
bool PublicKey::verify(std::string_view message, std::string_view signature) const {
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes the message itself: no digest is named.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, raw(key_)) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<PrivateKey> PrivateKey::of_handle(KeyHandle key) {
  // The public half, on its own, so that it can be published and compared.
  unsigned char pub[32];
  // An Ed25519 public key is 32 bytes; `pub_size` is the buffer's capacity on input and receives
  // the length written.
  std::size_t pub_size = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(raw(key), pub, &pub_size) != 1) return std::unexpected("cannot read the public key");
  // A new key is built from the raw bytes, so the PublicKey never holds the private half.
  KeyHandle public_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, pub_size));
  if (!public_key) return std::unexpected("cannot read the public key");
  PrivateKey k;
  k.key_ = std::move(key);
  // `k` already owns the private key, so if encoding the public key fails, `k` is dropped and
  // frees it.
  auto p = PublicKey::of_handle(std::move(public_key));
  if (!p) return std::unexpected(p.error());
  k.public_ = std::move(*p);
  return k;
}

Result<PrivateKey> PrivateKey::generate() {
  KeyHandle key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected("cannot generate an Ed25519 key");
  return of_handle(std::move(key));
}

Result<PrivateKey> PrivateKey::from_pem(std::string_view pem) {
  auto key = ed25519_of_pem(pem, PEM_read_bio_PrivateKey, "not a PEM private key (an unencrypted PKCS#8 one is needed)");
  if (!key) return std::unexpected(key.error());
  return of_handle(std::move(*key));
}

Result<std::string> PrivateKey::pem() const {
  // A secure-heap BIO holds the private PEM while it is being encoded; the string returned is an
  // ordinary copy.
  Bio bio(BIO_new(BIO_s_secmem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), raw(key_), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected("cannot encode the private key");
  return bio_text(bio.get());
}

Result<std::string> PrivateKey::sign(std::string_view message) const {
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // 64 bytes is the fixed size of an Ed25519 signature; `sig_size` receives the length written.
  unsigned char sig[64];
  std::size_t sig_size = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, raw(key_)) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return std::unexpected("signing failed");
  return std::string(reinterpret_cast<const char*>(sig), sig_size);
}

}  // namespace sign
