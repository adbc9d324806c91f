// Ed25519 through OpenSSL against RFC 8032's first test vector, key ids,
// DSSE's pre-authentication encoding and the envelope reader's refusals.
#include <gtest/gtest.h>

#include "platform/base/base64.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "platform/sign/dsse.hpp"
#include "platform/sign/ed25519.hpp"

namespace {

// Dereferences the decode result without checking it, so it suits only the well-formed constants
// below.
std::string unhex(std::string_view text) { return *base::hex_decode(text); }

// RFC 8032, 7.1, TEST 1: the empty message.
const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string public_raw = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string signature = unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b");

// Wraps DER bytes as PEM with the given label, with the whole base64 text on a single line between
// BEGIN and END.
std::string pem(std::string_view label, std::string_view der) {
  return "-----BEGIN " + std::string(label) + "-----\n" + base::base64_encode(der) + "\n-----END " +
         std::string(label) + "-----\n";
}

// The vector's key as PKCS#8 and SubjectPublicKeyInfo (RFC 8410).
const std::string private_pem = pem("PRIVATE KEY", unhex("302e020100300506032b657004220420") + seed);
const std::string spki = unhex("302a300506032b6570032100") + public_raw;

TEST(Ed25519, SignsAsRfc8032AndNamesKeysByTheirPublicKeyInfo) {
  auto key = sign::PrivateKey::from_pem(private_pem);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key->sign(""), signature);
  // A key's id is the hex of SHA-256 over its SubjectPublicKeyInfo DER.
  EXPECT_EQ(key->public_key().id(), base::hex_encode(base::sha256(spki)));
  EXPECT_EQ(key->public_key().pem(), pem("PUBLIC KEY", spki));
  auto public_key = sign::PublicKey::from_pem(pem("PUBLIC KEY", spki));
  ASSERT_TRUE(public_key);
  EXPECT_TRUE(public_key->verify("", signature));
  EXPECT_FALSE(public_key->verify("x", signature));
  // A freshly generated key must not accept the vector's signature, so verify depends on the key
  // and not only on the signature's form.
  EXPECT_FALSE(sign::PrivateKey::generate()->public_key().verify("", signature));
  // Its private half survives a round through PEM.
  EXPECT_EQ(*sign::PrivateKey::from_pem(*key->pem())->sign("m"), *key->sign("m"));
}

TEST(Ed25519, RefusesWhatIsNoEd25519Key) {
  EXPECT_FALSE(sign::PublicKey::from_pem("not pem"));
  // A public-key PEM is refused where a private key is expected, and the P-256 key below gets its
  // own message, so from_pem checks the algorithm and not just the PEM framing.
  EXPECT_FALSE(sign::PrivateKey::from_pem(pem("PUBLIC KEY", spki)));
  // A P-256 public key: PEM, but not Ed25519.
  const std::string p256 = unhex(
      "3059301306072a8648ce3d020106082a8648ce3d030107034200046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d8"
      "98c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  EXPECT_EQ(sign::PublicKey::from_pem(pem("PUBLIC KEY", p256)).error(), "not an Ed25519 key");
}

TEST(Dsse, SignsThePreAuthenticationEncoding) {
  // PAE prefixes each part with its byte length: the URL has 29 bytes and "hello world" 11, which
  // gives the expected string.
  EXPECT_EQ(sign::dsse::pae("http://example.com/HelloWorld", "hello world"),
            "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
  auto key = *sign::PrivateKey::from_pem(private_pem);
  // Signing and then parsing checks that both agree on the format. The stored signature covers the
  // PAE of type and payload, not the bare payload.
  auto envelope = sign::dsse::parse(*sign::dsse::sign(key, "application/vnd.in-toto+json", "{}"));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->payload, "{}");
  EXPECT_EQ(envelope->signatures.at(0).keyid, key.public_key().id());
  EXPECT_EQ(envelope->signatures.at(0).sig, *key.sign(sign::dsse::pae("application/vnd.in-toto+json", "{}")));
  EXPECT_TRUE(sign::dsse::signed_by(*envelope, key.public_key()));
  // The type is part of the signed PAE, so changing only payload_type must make verification fail.
  envelope->payload_type = "text/plain";
  EXPECT_FALSE(sign::dsse::signed_by(*envelope, key.public_key()));
}

// Refused in order: not JSON, a JSON array, no payloadType, payload "e30" lacking the '=' the
// accepted form has, an empty signature list, a numeric keyid, and a sig that is not base64.
TEST(Dsse, ReaderRefusesMalformedEnvelopes) {
  const std::string sig = base::base64_encode("s");
  for (const std::string& text : std::vector<std::string>{
           std::string("not json"),
           std::string("[]"),
           R"({"payload": "e30=", "signatures": [{"sig": ")" + sig + R"("}]})",
           R"({"payloadType": "t", "payload": "e30", "signatures": [{"sig": ")" + sig + R"("}]})",
           R"({"payloadType": "t", "payload": "e30=", "signatures": []})",
           R"({"payloadType": "t", "payload": "e30=", "signatures": [{"keyid": 1, "sig": ")" + sig + R"("}]})",
           R"({"payloadType": "t", "payload": "e30=", "signatures": [{"sig": "%%%%"}]})",
       })
    EXPECT_FALSE(sign::dsse::parse(text)) << text;
  // This is the third case plus a payloadType, and it is accepted, so each refusal above comes
  // from its one change.
  EXPECT_TRUE(sign::dsse::parse(R"({"payloadType": "t", "payload": "e30=", "signatures": [{"sig": ")" + sig + R"("}]})"));
}

}  // namespace
