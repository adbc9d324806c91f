#pragma once
// The Prometheus text exposition format (version 0.0.4): metric families
// with their HELP and TYPE lines, samples with labels, and histograms.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {

enum class Type { Counter, Gauge, Histogram };

struct Label {
  std::string name;
  std::string value;
};

struct Sample {
  std::string name;  // the family's name, or with a histogram's suffix
  std::vector<Label> labels;
  double value;
};

struct Family {
  std::string name;
  std::string help;
  Type type;
  std::vector<Sample> samples;
};

// [a-zA-Z_:][a-zA-Z0-9_:]* for metric names; labels may not use ':'.
bool valid_metric_name(std::string_view name);
bool valid_label_name(std::string_view name);

std::string escape_help(std::string_view text);         // "\\" and line feeds
std::string escape_label_value(std::string_view text);  // "\\", '"' and line feeds
// The shortest text that reads back as the same double: integers without
// exponent up to 2^53, "+Inf", "-Inf", "NaN".
std::string format_value(double value);

// A family of one sample without labels.
Family single(std::string name, std::string help, Type type, double value);

// A histogram from cumulative bucket counts: `at_most[i]` samples were at
// most `bounds[i]`; the "+Inf" bucket holds all `count`.
Family histogram(std::string name, std::string help, std::span<const double> bounds,
                 std::span<const std::uint64_t> at_most, std::uint64_t count, double sum);

// The families in order, each as "# HELP", "# TYPE" and its samples, every
// line ended by a line feed. Throws std::invalid_argument for an invalid
// metric or label name: names are the program's own, never outside input.
std::string encode(const std::vector<Family>& families);

// The media type of the format.
inline constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace prometheus
