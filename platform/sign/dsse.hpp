#pragma once
// DSSE envelopes (Dead Simple Signing Envelope, v1): a payload, its type
// and signatures over the pre-authentication encoding (PAE) of both, as
// JSON {"payload": base64, "payloadType": ..., "signatures": [{"keyid",
// "sig": base64}]}.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sign/ed25519.hpp"

namespace sign::dsse {

// "DSSEv1" SP len(type) SP type SP len(body) SP body, lengths in decimal.
std::string pae(std::string_view payload_type, std::string_view payload);

struct Signature {
  std::string keyid;
  std::string sig;  // raw bytes
};

struct Envelope {
  std::string payload_type;
  std::string payload;  // raw bytes
  std::vector<Signature> signatures;
};

// An envelope of one signature by `key` (its id as keyid), as JSON text.
Result<std::string> sign(const PrivateKey& key, std::string_view payload_type, std::string_view payload);

// The envelope of a JSON text; strict about the members' types and base64.
Result<Envelope> parse(std::string_view text);

// Whether one of the envelope's signatures is `key`'s over its PAE.
bool signed_by(const Envelope& envelope, const PublicKey& key);

}  // namespace sign::dsse
