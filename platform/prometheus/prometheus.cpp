/*
 * Renders metric families as Prometheus text. encode handles one family at a time: check_names
 * validates the family, sample and label names, then the HELP and TYPE lines are written, then one
 * line per sample with its labels and formatted value. The name checks share one character test,
 * and the two escapers share one loop; in both cases a flag switches the variant. single and
 * histogram build the Family values that encode consumes, and histogram derives its bucket, sum
 * and count samples from cumulative counts.
 */
#include "platform/prometheus/prometheus.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace prometheus {

namespace {

// `first` is true for a name's first character, where digits are refused; `colon` admits ':' at
// any position, the first included. So "9a" always fails, and ":a" passes only as a metric name.
bool name_char(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool valid_name(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0, colon)) return false;
  return true;
}

// `quote` adds escaping of '"' for label values; HELP text keeps its double quotes as they are.
std::string escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  // Reached only for a value outside the three enumerators.
  return "untyped";
}

void check_names(const Family& f) {
  if (!valid_metric_name(f.name)) throw std::invalid_argument("invalid metric name: " + f.name);
  for (const auto& s : f.samples) {
    // Each sample must begin with its family's name: in family "req", "req_bucket" passes and
    // "other" throws. Label names beginning with "__" are reserved in Prometheus, so they are
    // refused.
    if (!valid_metric_name(s.name) || s.name.compare(0, f.name.size(), f.name) != 0)
      throw std::invalid_argument("invalid sample name in " + f.name + ": " + s.name);
    for (const auto& l : s.labels)
      if (!valid_label_name(l.name) || l.name.starts_with("__"))
        throw std::invalid_argument("invalid label name in " + f.name + ": " + l.name);
  }
}

}  // namespace

bool valid_metric_name(std::string_view name) { return valid_name(name, true); }
bool valid_label_name(std::string_view name) { return valid_name(name, false); }
std::string escape_help(std::string_view text) { return escape(text, false); }
std::string escape_label_value(std::string_view text) { return escape(text, true); }

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers that a double holds exactly print as integers: counters
  // must not turn into 1.8e+07.
  if (value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0)
    return fmt::format("{}", static_cast<std::int64_t>(value));
  // Everything else, whole numbers beyond 2^53 included, takes fmt's shortest round-trip form, so
  // 0.5 prints as "0.5".
  return fmt::format("{}", value);
}

Family single(std::string name, std::string help, Type type, double value) {
  // The sample copies `name` before the family moves from it; reversing the two would leave the
  // sample with an empty name.
  Sample s{name, {}, value};
  return Family{std::move(name), std::move(help), type, {std::move(s)}};
}

Family histogram(std::string name, std::string help, std::span<const double> bounds,
                 std::span<const std::uint64_t> at_most, std::uint64_t count, double sum) {
  // For example, bounds {0.1, 1}, at_most {3, 7} and count 10 give the buckets le="0.1" 3, le="1"
  // 7 and le="+Inf" 10, followed by _sum and _count 10.
  if (bounds.size() != at_most.size()) throw std::invalid_argument("histogram " + name + ": bounds and counts differ");
  Family f{name, std::move(help), Type::Histogram, {}};
  for (std::size_t i = 0; i < bounds.size(); ++i)
    f.samples.push_back({name + "_bucket", {{"le", format_value(bounds[i])}}, static_cast<double>(at_most[i])});
  f.samples.push_back({name + "_bucket", {{"le", "+Inf"}}, static_cast<double>(count)});
  f.samples.push_back({name + "_sum", {}, sum});
  f.samples.push_back({name + "_count", {}, static_cast<double>(count)});
  return f;
}

std::string encode(const std::vector<Family>& families) {
  std::string out;
  for (const auto& f : families) {
    // The check runs before anything is written for the family. On a throw, the text built so far
    // is discarded along with `out`.
    check_names(f);
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, escape_help(f.help), f.name, type_name(f.type));
    for (const auto& s : f.samples) {
      out += s.name;
      if (!s.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i)
          out += fmt::format("{}{}=\"{}\"", i ? "," : "", s.labels[i].name, escape_label_value(s.labels[i].value));
        out += '}';
      }
      out += ' ';
      out += format_value(s.value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace prometheus
