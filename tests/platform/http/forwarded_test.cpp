// Which address a request is attributed to, behind trusted proxies or not.
#include "platform/http/forwarded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a TrustedProxies from network texts. A text that parse_network refuses fails the current
// test, and the networks parsed from the other texts are still used, so later checks go on
// running.
http::TrustedProxies proxies(const std::vector<std::string>& texts) {
  std::vector<http::Network> networks;
  for (const auto& t : texts) {
    auto n = http::parse_network(t);
    EXPECT_TRUE(n) << t << ": " << n.error();
    if (n) networks.push_back(*n);
  }
  return http::TrustedProxies(std::move(networks));
}

TEST(ParseNetwork, AcceptsAddressesAndPrefixes) {
  struct Case {
    const char* text;
    const char* inside;
    const char* outside;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
      {"10.0.0.0/8", "10.255.1.2", "11.0.0.1"},
      {"192.168.4.0/22", "192.168.7.255", "192.168.8.0"},
      {"0.0.0.0/0", "203.0.113.9", "::1"},  // every IPv4 address, no IPv6 one
      {"::1", "::1", "::2"},
      {"2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
      {"fc00::/7", "fdff::1", "fe00::1"},
      {"::ffff:0:0/96", "::ffff:127.0.0.1", "127.0.0.1"},  // a mapped address is IPv6 here
  };
  for (const auto& c : cases) {
    auto n = http::parse_network(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error();
    EXPECT_TRUE(n->contains(boost::asio::ip::make_address(c.inside))) << c.text << " " << c.inside;
    EXPECT_FALSE(n->contains(boost::asio::ip::make_address(c.outside))) << c.text << " " << c.outside;
  }
}

TEST(ParseNetwork, RefusesMalformedOnesWithAReason) {
  for (const char* text : {"", "localhost", "127.0.0.1/", "127.0.0.1/33", "::1/129", "10.0.0.1/8", "10.0.0.0/-1",
                           "10.0.0.0/8x", "10.0.0.0/ 8", "fe80::1%eth0/64", "1.2.3.4/8/8"}) {
    auto n = http::parse_network(text);
    ASSERT_FALSE(n) << text;
    // The ASSERT above stops the test at the first accepted text, so error() is only read on a
    // refused result.
    EXPECT_FALSE(n.error().empty()) << text;
  }
}

// One request: from `peer` with these headers, attributed to `client`.
struct Attribution {
  // Identifies the case in failure output.
  const char* name;
  std::string peer;
  http::Headers headers;
  // The expected result in canonical text form, e.g. "2001:DB8:0::7" must come back as
  // "2001:db8::7".
  std::string client;
};

TEST(TrustedProxies, ChoosesTheRightMostUntrustedHop) {
  // Trust covers both families, so the IPv6 cases can use ::1 as their peer.
  const auto trusted = proxies({"127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"});
  // Repeated header fields are joined in order, and Forwarded is used whenever present. A bare
  // IPv6 address in Forwarded must be quoted and bracketed, or it falls back to the peer.
  const Attribution cases[] = {
      // Headers count only from a trusted peer.
      {"untrusted peer, forged xff", "192.0.2.1", {{"x-forwarded-for", "198.51.100.7"}}, "192.0.2.1"},
      {"untrusted peer, forged forwarded", "192.0.2.1", {{"forwarded", "for=198.51.100.7"}}, "192.0.2.1"},
      {"trusted peer, no header", "127.0.0.1", {}, "127.0.0.1"},
      // X-Forwarded-For: right-most hop not itself a trusted proxy.
      {"xff one hop", "127.0.0.1", {{"x-forwarded-for", "198.51.100.7"}}, "198.51.100.7"},
      {"xff forged prefix", "127.0.0.1", {{"x-forwarded-for", "6.6.6.6, 198.51.100.7"}}, "198.51.100.7"},
      {"xff through an inner proxy", "127.0.0.1", {{"x-forwarded-for", "6.6.6.6,198.51.100.7, 10.1.2.3"}},
       "198.51.100.7"},
      {"xff all hops trusted", "127.0.0.1", {{"x-forwarded-for", "10.0.0.5, 10.1.2.3"}}, "10.0.0.5"},
      {"xff repeated fields in order", "127.0.0.1",
       {{"x-forwarded-for", "6.6.6.6"}, {"x-forwarded-for", "198.51.100.7, 10.0.0.1"}}, "198.51.100.7"},
      {"xff IPv6 bare", "::1", {{"x-forwarded-for", "2001:db8::7"}}, "2001:db8::7"},
      {"xff IPv6 bracketed with port", "::1", {{"x-forwarded-for", "[2001:db8::7]:4711"}}, "2001:db8::7"},
      {"xff IPv4 with port", "127.0.0.1", {{"x-forwarded-for", "198.51.100.7:80"}}, "198.51.100.7"},
      {"xff canonical form", "127.0.0.1", {{"x-forwarded-for", "2001:DB8:0::7"}}, "2001:db8::7"},
      // Garbage where the client would be read: the peer, never the garbage.
      {"xff garbage right-most", "127.0.0.1", {{"x-forwarded-for", "198.51.100.7, evil"}}, "127.0.0.1"},
      {"xff garbage behind an inner proxy", "127.0.0.1", {{"x-forwarded-for", "unknown, 10.0.0.1"}}, "127.0.0.1"},
      {"xff empty hop", "127.0.0.1", {{"x-forwarded-for", "198.51.100.7,"}}, "127.0.0.1"},
      {"xff empty value", "127.0.0.1", {{"x-forwarded-for", ""}}, "127.0.0.1"},
      {"xff port not a number", "127.0.0.1", {{"x-forwarded-for", "198.51.100.7:http"}}, "127.0.0.1"},
      {"xff IPv4 in brackets", "127.0.0.1", {{"x-forwarded-for", "[198.51.100.7]"}}, "127.0.0.1"},
      {"xff zone id", "::1", {{"x-forwarded-for", "fe80::1%eth0"}}, "::1"},
      // Garbage left of the client is the client's own doing and changes nothing.
      {"xff garbage left of the client", "127.0.0.1", {{"x-forwarded-for", "][, 198.51.100.7"}}, "198.51.100.7"},
      {"xff quote left of the client", "127.0.0.1", {{"x-forwarded-for", "\", 198.51.100.7"}}, "198.51.100.7"},
      // Forwarded (RFC 7239), preferred to X-Forwarded-For.
      {"forwarded token", "127.0.0.1", {{"forwarded", "for=198.51.100.7"}}, "198.51.100.7"},
      {"forwarded with other parameters", "127.0.0.1", {{"forwarded", "proto=https;For=198.51.100.7;by=10.0.0.1"}},
       "198.51.100.7"},
      {"forwarded IPv6 quoted with port", "127.0.0.1", {{"forwarded", "for=\"[2001:db8:cafe::17]:4711\""}},
       "2001:db8:cafe::17"},
      {"forwarded IPv4 quoted with port", "127.0.0.1", {{"forwarded", "for=\"198.51.100.7:4711\""}},
       "198.51.100.7"},
      {"forwarded list", "127.0.0.1", {{"forwarded", "for=6.6.6.6, for=198.51.100.7;proto=https, for=10.9.9.9"}},
       "198.51.100.7"},
      {"forwarded quoted comma stays in its element", "127.0.0.1",
       {{"forwarded", "for=\"x,y\", for=198.51.100.7"}}, "198.51.100.7"},
      {"forwarded wins over xff", "127.0.0.1",
       {{"x-forwarded-for", "203.0.113.1"}, {"forwarded", "for=198.51.100.7"}}, "198.51.100.7"},
      {"forwarded unknown", "127.0.0.1", {{"forwarded", "for=unknown"}}, "127.0.0.1"},
      {"forwarded obfuscated", "127.0.0.1", {{"forwarded", "for=_hidden"}}, "127.0.0.1"},
      {"forwarded bare IPv6", "127.0.0.1", {{"forwarded", "for=2001:db8::7"}}, "127.0.0.1"},
      {"forwarded without for", "127.0.0.1", {{"forwarded", "proto=https"}}, "127.0.0.1"},
      {"forwarded unterminated quote", "127.0.0.1", {{"forwarded", "for=\"198.51.100.7"}}, "127.0.0.1"},
      {"forwarded quote inside a token", "127.0.0.1", {{"forwarded", "for=198.51\"100.7"}}, "127.0.0.1"},
  };
  // The peer is passed as text; the chosen client comes back as a string compared with the
  // expected one.
  for (const auto& c : cases) EXPECT_EQ(trusted.client(c.peer, c.headers), c.client) << c.name;
}

TEST(TrustedProxies, NoneTrustedByDefault) {
  // A default-constructed TrustedProxies holds no networks, so even a loopback peer is untrusted
  // and both headers are ignored.
  const http::TrustedProxies none;
  EXPECT_EQ(none.client("127.0.0.1", {{"x-forwarded-for", "198.51.100.7"}, {"forwarded", "for=198.51.100.7"}}),
            "127.0.0.1");
  EXPECT_FALSE(none.trusts("127.0.0.1"));
}

}  // namespace
