/*
 * Encodes measurements into line-protocol text and keeps the registry of named sources that
 * report() turns into one text. Measurement names and keys first get the keyword prefix and then
 * backslash escapes, while tag values get only the escapes. report() asks the registry for every
 * source's measurements, taken from a copy made under the lock, and concatenates the encoded
 * lines.
 */
#include "platform/influx/influx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace influx {

namespace {

// The collector's query-language keywords.
constexpr std::string_view keywords[] = {
    "ALL", "ALTER", "ANY", "AS", "ASC", "BEGIN", "BY", "CREATE", "CONTINUOUS", "DATABASE", "DATABASES",
    "DEFAULT", "DELETE", "DESC", "DESTINATIONS", "DIAGNOSTICS", "DISTINCT", "DROP", "DURATION", "END",
    "EVERY", "EXPLAIN", "FIELD", "FOR", "FROM", "GRANT", "GRANTS", "GROUP", "GROUPS", "IN", "INF", "INSERT",
    "INTO", "KEY", "KEYS", "KILL", "LIMIT", "SHOW", "MEASUREMENT", "MEASUREMENTS", "NAME", "OFFSET", "ON",
    "ORDER", "PASSWORD", "POLICY", "POLICIES", "PRIVILEGES", "QUERIES", "QUERY", "READ", "REPLICATION",
    "RESAMPLE", "RETENTION", "REVOKE", "SELECT", "SERIES", "SET", "SHARD", "SHARDS", "SLIMIT", "SOFFSET",
    "STATS", "SUBSCRIPTION", "SUBSCRIPTIONS", "TAG", "TO", "USER", "USERS", "VALUES", "WHERE", "WITH",
    "WRITE",
};

std::string escape(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The prefix is added before escaping, so "select" becomes "oselect" and is then escaped like any
// other name.
std::string keyword_safe(std::string_view name) {
  return is_keyword(name) ? "o" + std::string(name) : std::string(name);
}

}  // namespace

// The upper-cased copy is compared with the list, so case is ignored: "Select" and "SELECT" both
// match, while "selected" does not.
bool is_keyword(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return std::ranges::find(keywords, std::string_view(upper)) != std::end(keywords);
}

std::string escape_measurement(std::string_view name) { return escape(keyword_safe(name), ", "); }

std::string escape_key(std::string_view name) { return escape(keyword_safe(name), ", ="); }

// For name "cpu", global tag host=a and field n=3, the result is "cpu,host=a n=3i\n". The first
// field follows a space and each later one follows a comma.
std::string encode_line(const std::vector<Tag>& global_tags, std::string_view name, const Measurement& m) {
  if (m.fields.empty()) return {};
  std::string line = escape_measurement(name);
  auto add_tags = [&line](const std::vector<Tag>& tags) {
    // Tag values are escaped like keys (the protocol requires it), but
    // they are values, so the keyword rule does not apply to them.
    for (const Tag& t : tags) line += fmt::format(",{}={}", escape_key(t.name), escape(t.value, ", ="));
  };
  add_tags(global_tags);
  add_tags(m.tags);
  char sep = ' ';
  for (const Field& f : m.fields) {
    line += fmt::format("{}{}={}i", sep, escape_key(f.name), f.value);
    sep = ',';
  }
  line += '\n';
  return line;
}

// The duplicate check and the insert happen under one lock, so two concurrent adds of the same
// name cannot both succeed.
std::expected<void, std::string> Registry::add(std::string name, Measure measure) {
  std::lock_guard lock(mutex_);
  if (std::any_of(sources_.begin(), sources_.end(), [&](const Source& s) { return s.name == name; }))
    return std::unexpected("source with same name already exists");
  // Inserting at the front also sets the order of measure_all() and therefore of the lines in a
  // report.
  sources_.insert(sources_.begin(), Source{std::move(name), std::move(measure)});
  return {};
}

std::vector<std::string> Registry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Source& s : sources_) out.push_back(s.name);
  return out;
}

std::vector<std::pair<std::string, std::vector<Measurement>>> Registry::measure_all() const {
  std::vector<Source> sources;
  {
    // Sources run outside the lock: one may log, or be slow.
    std::lock_guard lock(mutex_);
    // The copy includes the Measure functions, so a source may be added while others are
    // measuring. A source added after the copy is left out of this round.
    sources = sources_;
  }
  std::vector<std::pair<std::string, std::vector<Measurement>>> out;
  out.reserve(sources.size());
  for (const Source& s : sources) out.emplace_back(s.name, s.measure());
  return out;
}

// A source that returns no measurements, or only measurements without fields, adds nothing to the
// text.
std::string report(const std::vector<Tag>& global_tags, const Registry& sources) {
  std::string text;
  for (const auto& [name, measurements] : sources.measure_all())
    for (const Measurement& m : measurements) text += encode_line(global_tags, name, m);
  return text;
}

}  // namespace influx
