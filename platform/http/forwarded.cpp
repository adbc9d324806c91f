#include "platform/http/forwarded.hpp"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/base/text.hpp"

namespace http {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// An address as written in options and headers: no zone ("%eth0"), which
// names an interface of one host only.
std::optional<ip::address> parse_plain_address(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  return parse_address(text);
}

// The address's bytes in network order (4 or 16).
std::vector<unsigned char> bytes_of(const ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

bool bit(const std::vector<unsigned char>& bytes, unsigned i) { return (bytes[i / 8] >> (7 - i % 8)) & 1u; }

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// One hop as proxies write it: an IPv4 address, a bare IPv6 address (in
// "x-forwarded-for" only), "[IPv6]", each optionally with ":PORT" (the
// bare IPv6 form excepted). "unknown" and obfuscated names are no address.
std::optional<ip::address> parse_node(std::string_view node, bool bare_v6) {
  if (node.starts_with('[')) {
    const auto close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = node.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return std::nullopt;
    auto a = parse_plain_address(node.substr(1, close - 1));
    if (!a || !a->is_v6()) return std::nullopt;
    return a;
  }
  if (const auto colon = node.find(':'); colon != std::string_view::npos && node.find(':', colon + 1) == node.npos) {
    if (!all_digits(node.substr(colon + 1))) return std::nullopt;
    auto a = parse_plain_address(node.substr(0, colon));
    if (!a || !a->is_v4()) return std::nullopt;
    return a;
  }
  auto a = parse_plain_address(node);
  if (!a || (a->is_v6() && !bare_v6)) return std::nullopt;
  return a;
}

// The pieces of `text` between the separators `sep` that are outside
// quoted strings (where a backslash escapes the next byte).
std::vector<std::string_view> split_unquoted(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == sep) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// The value of a "forwarded" parameter: a token, or a quoted string
// without its quotes and escapes; none when malformed.
std::optional<std::string> parameter_value(std::string_view value) {
  if (!value.starts_with('"')) {
    if (value.empty() || value.find_first_of("\"\\ \t") != std::string_view::npos) return std::nullopt;
    return std::string(value);
  }
  if (value.size() < 2 || !value.ends_with('"')) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\') {
      if (++i + 1 >= value.size()) return std::nullopt;
    } else if (value[i] == '"') {
      return std::nullopt;
    }
    out += value[i];
  }
  return out;
}

// The "for=" address of one "forwarded" element ("for=1.2.3.4;proto=https").
std::optional<ip::address> forwarded_for(std::string_view element) {
  for (auto pair : split_unquoted(element, ';')) {
    pair = base::trim_blanks(pair);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || base::ascii_lower(pair.substr(0, eq)) != "for") continue;
    auto value = parameter_value(pair.substr(eq + 1));
    if (!value) return std::nullopt;
    return parse_node(*value, false);
  }
  return std::nullopt;
}

// The hops of every field named `name`, in the order the proxies added
// them (field lines in order, left to right in each), still unparsed.
// Quoted strings belong to "forwarded" only: in "x-forwarded-for" a quote
// sent by the client must not hide the hops its proxy appended.
std::vector<std::string_view> hops(const Headers& headers, std::string_view name, bool quoting) {
  std::vector<std::string_view> all;
  for (const auto& [field, value] : headers) {
    if (field != name) continue;
    for (auto hop : quoting ? split_unquoted(value, ',') : base::split(value, ','))
      all.push_back(base::trim_blanks(hop));
  }
  return all;
}

}  // namespace

bool Network::contains(const ip::address& a) const {
  if (a.is_v4() != address.is_v4()) return false;
  const auto mine = bytes_of(address);
  const auto theirs = bytes_of(a);
  for (unsigned i = 0; i < prefix; ++i)
    if (bit(mine, i) != bit(theirs, i)) return false;
  return true;
}

std::expected<Network, std::string> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = parse_plain_address(text.substr(0, slash));
  if (!address) return std::unexpected("not an IPv4 or IPv6 address: \"" + std::string(text.substr(0, slash)) + "\"");
  const auto bytes = bytes_of(*address);
  const unsigned width = static_cast<unsigned>(bytes.size() * 8);
  Network net{.address = *address, .prefix = width};
  if (slash == std::string_view::npos) return net;
  const auto digits = text.substr(slash + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), net.prefix);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || net.prefix > width)
    return std::unexpected("the prefix length after \"/\" must be a number from 0 to " + std::to_string(width) +
                           ": \"" + std::string(text) + "\"");
  for (unsigned i = net.prefix; i < width; ++i)
    if (bit(bytes, i))
      return std::unexpected("the address has bits set past the prefix length: \"" + std::string(text) + "\"");
  return net;
}

bool TrustedProxies::trusts(const ip::address& a) const {
  return std::ranges::any_of(networks_, [&](const Network& n) { return n.contains(a); });
}

bool TrustedProxies::trusts(std::string_view address) const {
  auto a = parse_address(address);
  return a && trusts(*a);
}

std::string TrustedProxies::client(const std::string& peer, const Headers& headers) const {
  if (networks_.empty() || !trusts(peer)) return peer;
  bool standard = true;
  auto reported = hops(headers, "forwarded", true);
  if (reported.empty()) {
    standard = false;
    reported = hops(headers, "x-forwarded-for", false);
  }
  std::optional<ip::address> client;
  for (auto it = reported.rbegin(); it != reported.rend(); ++it) {
    auto hop = standard ? forwarded_for(*it) : parse_node(*it, true);
    if (!hop) return peer;
    client = hop;
    if (!trusts(*hop)) break;
  }
  return client ? client->to_string() : peer;
}

}  // namespace http
