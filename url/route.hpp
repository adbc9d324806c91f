#pragma once
// Typed route declarations. One constant value both matches request targets
// and prints the URL of its route from capture values.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/uuid.hpp"
#include "url/target.hpp"

namespace logging {
class Source;
}

namespace url {

enum class Method { Get, Post };

enum class Kind { Literal, Text, Uuid, Rest, ScriptOrConsole, Viz, Hex };

struct Segment {
  Kind kind = Kind::Literal;
  std::string_view text;  // the literal, or the capture's name (the key of a query parameter)
};

constexpr Segment lit(std::string_view s) { return {Kind::Literal, s}; }
// One non-empty segment, verbatim and undecoded.
constexpr Segment text(std::string_view name) { return {Kind::Text, name}; }
// One segment whose first 36 characters are a UUID in either letter case.
constexpr Segment uuid(std::string_view name) { return {Kind::Uuid, name}; }
// The non-empty remainder of the path, "/" included, undecoded; last only.
constexpr Segment rest(std::string_view name) { return {Kind::Rest, name}; }
// "script" or "console".
constexpr Segment script_or_console() { return {Kind::ScriptOrConsole, "script_or_console"}; }
// "viztreemap" or "vizdependencies".
constexpr Segment viz() { return {Kind::Viz, "viz"}; }
// One or more pairs of hexadecimal digits, decoded to bytes.
constexpr Segment hex(std::string_view name) { return {Kind::Hex, name}; }

// A fixed-capacity sequence of segments, so that declarations are constants
// and free of static initialisation order.
class Path {
 public:
  static constexpr std::size_t capacity = 8;
  constexpr Path() = default;
  constexpr Path operator/(Segment s) const {
    if (size_ == capacity) throw std::length_error("route path too long");
    Path p = *this;
    p.items_[p.size_++] = s;
    return p;
  }
  constexpr Path operator/(const Path& tail) const {
    Path p = *this;
    for (const Segment& s : tail.segments()) p = p / s;
    return p;
  }
  constexpr std::span<const Segment> segments() const { return {items_.data(), size_}; }

 private:
  std::array<Segment, capacity> items_{};
  std::size_t size_ = 0;
};

enum class QueryRule {
  None,   // only a target without "?"
  Any,    // any query, left to the handler
  Named,  // the named parameters must be present; others are accepted
};

struct Route {
  Method method;
  Path path;
  QueryRule query;
  Path params;  // captures named by their query key, for QueryRule::Named
};

// A checked declaration; used in constant initialisation an invalid one does
// not compile.
constexpr Route route(Method method, Path path, QueryRule query, Path params = {}) {
  const auto segs = path.segments();
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (segs[i].kind == Kind::Rest && i + 1 != segs.size())
      throw std::invalid_argument("rest of path must come last");
  for (const Segment& p : params.segments())
    if (p.kind == Kind::Literal || p.kind == Kind::Rest)
      throw std::invalid_argument("query parameters must be single-value captures");
  if ((query == QueryRule::Named) != !params.segments().empty())
    throw std::invalid_argument("named parameters go with the named query rule only");
  return {method, path, query, params};
}

enum class ScriptOrConsole { Script, Console };
enum class Viz { Treemap, Dependencies };
std::string_view to_string(ScriptOrConsole s);  // "script" / "console"
std::string_view to_string(Viz v);              // "viztreemap" / "vizdependencies"

struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Text and rest-of-path captures give std::string; hex gives Bytes.
using Value = std::variant<std::string, base::Uuid, ScriptOrConsole, Viz, Bytes>;
// In pattern order: path captures, then named query parameters.
using Captures = std::vector<Value>;

// The position, among the captures, of the one the pattern names `name`.
// Throws std::invalid_argument when there is none.
std::size_t capture_index(const Route& route, std::string_view name);

struct NoMatch {};
struct ConversionFailed {
  std::string error;
};
using Match = std::variant<NoMatch, ConversionFailed, Captures>;

// Matches path, trailing-slash and query rules; the method is the
// dispatcher's concern. A UUID that does not parse is logged at error level.
Match match(const Route& route, const Target& target);

// The route's URL from capture values in pattern order, without a trailing
// slash; texts are printed as given. Throws std::invalid_argument when the
// values do not fit the captures.
std::string build(const Route& route, std::span<const Value> values = {});

// "vardek-web.url"
logging::Source& log_source();

}  // namespace url
