#pragma once
// The client's address behind reverse proxies: from a peer the operator
// trusts, the address that peer reports ("forwarded: for=", RFC 7239, or
// "x-forwarded-for"); from any other peer, the peer itself, whatever the
// headers say.
#include <boost/asio/ip/address.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace http {

// "ADDR" (the one address) or "ADDR/PREFIX", IPv4 or IPv6; the bits of
// ADDR past the prefix must be zero, so that a typo is not read as a wider
// network than meant.
std::expected<Network, std::string> parse_network(std::string_view text);

class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<Network> networks) : networks_(std::move(networks)) {}

  bool empty() const { return networks_.empty(); }
  bool trusts(const boost::asio::ip::address& a) const;
  bool trusts(std::string_view address) const;

  // The client's address of a request from `peer` with `headers` (names in
  // lower case). From a trusted peer, "forwarded" (when present, else
  // "x-forwarded-for") is read from its right-most hop leftwards, each hop
  // appended by the proxy it reached, and the first hop that is not a
  // trusted proxy is the client (the left-most when all are). Any hop that
  // is not an address ("unknown", obfuscated names, garbage) stops the
  // search at the peer: an address a proxy could not vouch for is never
  // taken.
  std::string client(const std::string& peer, const Headers& headers) const;

 private:
  std::vector<Network> networks_;
};

}  // namespace http
