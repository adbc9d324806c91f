#pragma once
// InfluxDB line protocol: encoding of measurements into lines, and the
// registry of named metric sources that a report is made of.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace influx {

struct Tag {
  std::string name;
  std::string value;
};

// Fields are unsigned integers; they are written with the suffix "i".
struct Field {
  std::string name;
  std::uint64_t value;
};

struct Measurement {
  std::vector<Tag> tags;
  std::vector<Field> fields;
};

// A name whose upper-case form is a keyword of the collector's query
// language gets an "o" in front so that it can be queried unquoted.
bool is_keyword(std::string_view name);
std::string escape_measurement(std::string_view name);  // "," and " "
std::string escape_key(std::string_view name);          // ",", " " and "="

// One line, "name,tags fields\n": the global tags come before the
// measurement's own. A measurement without fields gives the empty text,
// as the protocol has no line without a field.
std::string encode_line(const std::vector<Tag>& global_tags, std::string_view name, const Measurement& m);

using Measure = std::function<std::vector<Measurement>()>;

// Named metric sources, the most recently registered first.
class Registry {
 public:
  // Fails with "source with same name already exists".
  std::expected<void, std::string> add(std::string name, Measure measure);
  std::vector<std::string> names() const;
  // Every source's measurements, in registry order.
  std::vector<std::pair<std::string, std::vector<Measurement>>> measure_all() const;

 private:
  struct Source {
    std::string name;
    Measure measure;
  };
  mutable std::mutex mutex_;
  std::vector<Source> sources_;  // most recent first
};

// All sources' lines concatenated: one report, written in one piece.
std::string report(const std::vector<Tag>& global_tags, const Registry& sources);

}  // namespace influx
