/*
 * Matches request targets against route patterns and builds targets from routes and values. match
 * first checks the shape of the path and query with fits, collecting the captured texts. Only then
 * does it convert those texts into values. Captures are ordered path segments first, then query
 * parameters. capture_index and build use the same order, so an index found by name selects the
 * right value in either direction.
 */
#include "url/route.hpp"

#include <boost/container/small_vector.hpp>
#include <expected>
#include <utility>

#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"
#include "platform/log/log.hpp"
#include "url/pct.hpp"

namespace url {

namespace {

// Registered at load time so that the command line can set its level.
logging::Source& src = logging::source("vardek-web.url", "Vardek-web URL");

// The textual UUID form, 8-4-4-4-12 hex digits with hyphens, is 36 characters.
constexpr std::size_t uuid_length = 36;

bool is_hex_pairs(std::string_view s) {
  // "ab12" fits; "" and "abc" do not.
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s)
    if (base::hex_digit_value(c) < 0) return false;
  return true;
}

// Whether the text has the shape of the segment, before any conversion.
bool fits(const Segment& seg, std::string_view s) {
  switch (seg.kind) {
    case Kind::Literal: return s == seg.text;
    case Kind::Text:
    case Kind::Uuid:
    // A UUID's shape is only checked at conversion, so any non-empty segment fits here.
    case Kind::Rest: return !s.empty();
    case Kind::ScriptOrConsole: return s == "script" || s == "console";
    case Kind::Viz: return s == "viztreemap" || s == "vizdependencies";
    case Kind::Hex: return is_hex_pairs(s);
  }
  return false;
}

std::expected<Value, std::string> convert(const Segment& seg, std::string_view s) {
  switch (seg.kind) {
    case Kind::Literal:
    case Kind::Text:
    case Kind::Rest: return std::string(s);
    case Kind::Uuid:
      // Characters after the 36th are ignored.
      if (s.size() >= uuid_length)
        if (auto u = base::parse_uuid(s.substr(0, uuid_length))) return *u;
      // Text shorter than 36 characters, or whose first 36 do not parse, is logged at error level
      // and fails the conversion.
      logging::err(src, "bad uuid {}", base::quoted(s));
      return std::unexpected("invalid argument: bad uuid");
    case Kind::ScriptOrConsole: return s == "script" ? ScriptOrConsole::Script : ScriptOrConsole::Console;
    case Kind::Viz: return s == "viztreemap" ? Viz::Treemap : Viz::Dependencies;
    case Kind::Hex:
      if (auto b = base::hex_decode(s)) return Bytes{std::move(*b)};
      return std::unexpected("invalid argument: bad hex");
  }
  // Reached only for a kind value outside the enumeration.
  return std::unexpected("invalid argument: unknown capture");
}

using Piece = std::pair<const Segment*, std::string_view>;
// Every route is tried in turn for each request: its pieces stay on the
// stack (no route captures more than a few).
using Pieces = boost::container::small_vector<Piece, 8>;

// Collects the captured texts when the path has the shape of the pattern,
// allowing one trailing "/".
bool match_path(std::span<const Segment> segs, std::string_view path, Pieces& pieces) {
  std::size_t pos = 0;
  for (const Segment& seg : segs) {
    // Each pattern segment needs a "/" before it; for literal "builds" then a capture against
    // "/builds/abc/", "abc" is captured and the trailing "/" is accepted below.
    if (pos >= path.size() || path[pos] != '/') return false;
    ++pos;
    // A Rest segment takes everything to the end, slashes included, so it only works as the last
    // segment.
    const auto end = seg.kind == Kind::Rest ? path.size() : std::min(path.find('/', pos), path.size());
    const auto piece = path.substr(pos, end - pos);
    if (!fits(seg, piece)) return false;
    if (seg.kind != Kind::Literal) pieces.emplace_back(&seg, piece);
    pos = end;
  }
  const auto remaining = path.substr(pos);
  return remaining.empty() || remaining == "/";
}

bool match_query(const Route& route, const Target& target, Pieces& pieces) {
  switch (route.query) {
    // With QueryRule::None, a target with any query at all does not match.
    case QueryRule::None: return !target.query.has_value();
    case QueryRule::Any: return true;
    case QueryRule::Named:
      if (!target.query) return false;
      // Every named parameter must be present and fit; parameters the route does not name are
      // ignored. Pieces are appended after the path pieces, in the order capture_index counts
      // them.
      for (const Segment& seg : route.params.segments()) {
        const Param* p = target.query->find(seg.text);
        if (p == nullptr || !fits(seg, p->value)) return false;
        pieces.emplace_back(&seg, p->value);
      }
      return true;
  }
  return false;
}

template <typename T>
const T& value_as(const Value& v) {
  if (const T* t = std::get_if<T>(&v)) return *t;
  // Thrown when the value's alternative does not match the segment's kind.
  throw std::invalid_argument("route value does not fit its capture");
}

std::string print(const Segment& seg, const Value& v) {
  switch (seg.kind) {
    case Kind::Literal: return std::string(seg.text);
    case Kind::Text:
    case Kind::Rest: return value_as<std::string>(v);
    case Kind::Uuid: return base::to_string(value_as<base::Uuid>(v));
    case Kind::ScriptOrConsole: return std::string(to_string(value_as<ScriptOrConsole>(v)));
    case Kind::Viz: return std::string(to_string(value_as<Viz>(v)));
    case Kind::Hex: return base::hex_encode(value_as<Bytes>(v).data);
  }
  return {};
}

}  // namespace

// Counts non-literal segments of the path, then of the parameters: with two path captures and one
// parameter, the parameter has index 2.
std::size_t capture_index(const Route& route, std::string_view name) {
  std::size_t index = 0;
  for (const Path* part : {&route.path, &route.params})
    for (const Segment& seg : part->segments()) {
      if (seg.kind == Kind::Literal) continue;
      if (seg.text == name) return index;
      ++index;
    }
  throw std::invalid_argument("the route has no capture named " + std::string(name));
}

std::string_view to_string(ScriptOrConsole s) { return s == ScriptOrConsole::Script ? "script" : "console"; }
std::string_view to_string(Viz v) { return v == Viz::Treemap ? "viztreemap" : "vizdependencies"; }

Match match(const Route& route, const Target& target) {
  Pieces pieces;
  if (!match_path(route.path.segments(), target.path, pieces) || !match_query(route, target, pieces))
    return NoMatch{};
  // Conversion runs only once the whole target matched, so that a target
  // another route takes never logs a bad UUID here.
  Captures captures;
  captures.reserve(pieces.size());
  // Pieces are converted in order, and the first failure ends the match.
  for (const auto& [seg, piece] : pieces) {
    auto v = convert(*seg, piece);
    if (!v) return ConversionFailed{std::move(v.error())};
    captures.push_back(std::move(*v));
  }
  return captures;
}

std::string build(const Route& route, std::span<const Value> values) {
  std::size_t next = 0;
  // Values are consumed in capture order, the same order match produces them.
  auto take = [&](const Segment& seg) {
    if (next == values.size()) throw std::invalid_argument("too few route values");
    return print(seg, values[next++]);
  };
  std::string out;
  out.reserve(64);
  for (const Segment& seg : route.path.segments()) {
    out += '/';
    if (seg.kind == Kind::Literal) out += seg.text;
    else out += take(seg);
  }
  // A route with no path segments builds "/".
  if (out.empty()) out = "/";
  char sep = '?';
  for (const Segment& seg : route.params.segments()) {
    out += sep;
    // Query keys and values are percent-encoded; path pieces are inserted as printed.
    out += pct::encode(seg.text, pct::query_key_chars);
    out += '=';
    out += pct::encode(take(seg), pct::query_value_chars);
    sep = '&';
  }
  // Both too few and too many values throw std::invalid_argument.
  if (next != values.size()) throw std::invalid_argument("too many route values");
  return out;
}

// Exposes the same source that convert logs through, which report_conversion_failure in
// dispatch.cpp also uses.
logging::Source& log_source() { return src; }

}  // namespace url
