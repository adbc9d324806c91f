#pragma once
// Request targets prepared for route matching, and the query as handlers
// read it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

struct Param {
  std::string key;    // percent-decoded, "+" read as a space
  std::string value;  // likewise; "" for a key without "="
};

struct Query {
  std::vector<Param> params;

  // The values of every occurrence of key, in order; empty when absent.
  std::vector<std::string> values(std::string_view key) const;
  // The first occurrence of key.
  const Param* find(std::string_view key) const;
};

// Splits at "&" and the first "=" of each part; empty parts are skipped.
Query parse_query(std::string_view raw);
// Keys and values percent-encoded, pairs joined by "&".
std::string serialise_query(const Query& query);

struct Target {
  // The target as matched: unchanged when it has no "?", otherwise the path,
  // "?" and the query sorted by key (stable, repeated keys keep their order).
  std::string text;
  std::string path;            // up to the first "?", undecoded
  std::optional<Query> query;  // present exactly when the target has a "?"
};

Target prepare(std::string_view target);

}  // namespace url
