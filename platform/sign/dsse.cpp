/*
 * Signs and checks DSSE envelopes. sign and signed_by both sign or verify the PAE of type and
 * payload, so a signature covers the length-prefixed pair and not the payload alone. parse turns
 * JSON text into an Envelope; string_member and base64_member reject any member that is absent, of
 * the wrong type or not valid base64.
 */
#include "platform/sign/dsse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/base64.hpp"

namespace sign::dsse {

std::string pae(std::string_view payload_type, std::string_view payload) {
  // Lengths are byte counts. Type "t" with payload "ab" gives "DSSEv1 1 t 2 ab".
  return fmt::format("DSSEv1 {} {} {} {}", payload_type.size(), payload_type, payload.size(), payload);
}

Result<std::string> sign(const PrivateKey& key, std::string_view payload_type, std::string_view payload) {
  auto sig = key.sign(pae(payload_type, payload));
  if (!sig) return std::unexpected(sig.error());
  // ordered_json keeps insertion order, so the text lists payload, payloadType and signatures in
  // that order.
  nlohmann::ordered_json envelope{
      {"payload", base::base64_encode(payload)},
      {"payloadType", payload_type},
      {"signatures", nlohmann::ordered_json::array({{{"keyid", key.public_key().id()}, {"sig", base::base64_encode(*sig)}}})},
  };
  return envelope.dump();
}

namespace {

Result<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::unexpected(fmt::format("no string \"{}\"", name));
  return it->get<std::string>();
}

Result<std::string> base64_member(const nlohmann::json& object, const char* name) {
  auto text = string_member(object, name);
  if (!text) return text;
  auto bytes = base::base64_decode(*text);
  if (!bytes) return std::unexpected(fmt::format("\"{}\" is not base64: {}", name, bytes.error()));
  return bytes;
}

}  // namespace

Result<Envelope> parse(std::string_view text) {
  // With exceptions disabled, malformed JSON gives a discarded value instead of throwing.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
  Envelope e;
  auto type = string_member(json, "payloadType");
  if (!type) return std::unexpected(type.error());
  e.payload_type = std::move(*type);
  auto payload = base64_member(json, "payload");
  if (!payload) return std::unexpected(payload.error());
  e.payload = std::move(*payload);
  auto sigs = json.find("signatures");
  if (sigs == json.end() || !sigs->is_array() || sigs->empty()) return std::unexpected("no \"signatures\"");
  for (const auto& s : *sigs) {
    if (!s.is_object()) return std::unexpected("a signature is not an object");
    // keyid is optional. When it is absent the signature gets an empty keyid, but when it is
    // present it must be a string.
    auto keyid = s.contains("keyid") ? string_member(s, "keyid") : Result<std::string>{};
    if (!keyid) return std::unexpected(keyid.error());
    auto sig = base64_member(s, "sig");
    if (!sig) return std::unexpected(sig.error());
    e.signatures.push_back({std::move(*keyid), std::move(*sig)});
  }
  return e;
}

bool signed_by(const Envelope& envelope, const PublicKey& key) {
  const std::string message = pae(envelope.payload_type, envelope.payload);
  // One signature that verifies is enough; the others may belong to other keys or fail to verify.
  // An envelope with no signatures gives false.
  for (const Signature& s : envelope.signatures)
    if (key.verify(message, s.sig)) return true;
  return false;
}

}  // namespace sign::dsse
