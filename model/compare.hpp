#pragma once
// Key/value texts of a build (its environment, its system packages): parsing
// and the difference between two builds.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace model {

// Ordered by key in byte order.
using KeyValues = std::map<std::string, std::string>;

struct KeyValue {
  std::string key;
  std::string value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct KeyValueChange {
  std::string key;
  std::string left;
  std::string right;
  friend bool operator==(const KeyValueChange&, const KeyValueChange&) = default;
};

// Each list ascends by key.
struct KeyValueDiff {
  std::vector<KeyValue> only_right;
  std::vector<KeyValue> only_left;
  std::vector<KeyValueChange> changed;
  friend bool operator==(const KeyValueDiff&, const KeyValueDiff&) = default;
};

// One entry per line-feed separated piece, empty pieces included; the key is
// the text before the first "=", the rest is the value (empty without "=").
// A later line with the same key wins.
KeyValues parse_env(std::string_view text);
// As parse_env, but a line without "=" splits at its first "-", so that
// "py39-setuptools-63.1.0" reads as key "py39", value "setuptools-63.1.0".
KeyValues parse_pkgs(std::string_view text);

KeyValueDiff diff_map(const KeyValues& left, const KeyValues& right);
KeyValueDiff compare_env(std::string_view left, std::string_view right);
KeyValueDiff compare_pkgs(std::string_view left, std::string_view right);

}  // namespace model
