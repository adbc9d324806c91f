// The text format's escaping, numbers and names, the layout of a histogram,
// and the request-duration buckets the server fills.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/http/http.hpp"
#include "platform/prometheus/prometheus.hpp"

namespace {

using namespace std::chrono_literals;
using prometheus::Family;
using prometheus::Type;

// One table row: a label printed on failure, the family to encode, and the exact text encode must
// return for that family alone.
struct EncodeCase {
  std::string what;
  Family family;
  std::string text;
};

// Each family prints HELP, then TYPE, then one line per sample. Label values escape backslash,
// quote and line feed, while HELP text leaves quotes as they are. A family without samples still
// prints both header lines.
TEST(Encode, Families) {
  const std::vector<EncodeCase> cases = {
      {"a gauge without labels", prometheus::single("up", "Whether it runs.", Type::Gauge, 1),
       "# HELP up Whether it runs.\n# TYPE up gauge\nup 1\n"},
      {"labels in order, separated by commas",
       {"r_total", "Responses.", Type::Counter, {{"r_total", {{"class", "2xx"}, {"route", "/"}}, 7}}},
       "# HELP r_total Responses.\n# TYPE r_total counter\nr_total{class=\"2xx\",route=\"/\"} 7\n"},
      {"label values escape backslash, quote and line feed",
       {"m", "h", Type::Gauge, {{"m", {{"v", "a\\b\"c\nd"}}, 0}}},
       "# HELP m h\n# TYPE m gauge\nm{v=\"a\\\\b\\\"c\\nd\"} 0\n"},
      {"help escapes backslash and line feed but not quotes", prometheus::single("m", "a\\b\n\"c\"", Type::Gauge, 0),
       "# HELP m a\\\\b\\n\"c\"\n# TYPE m gauge\nm 0\n"},
      {"a family without samples keeps its header", {"m", "h", Type::Counter, {}},
       "# HELP m h\n# TYPE m counter\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(prometheus::encode({c.family}), c.text) << c.what;
}

// Whole numbers print without a decimal point even at 2^53, while 1e300 prints in exponent form as
// 1e+300. Infinities and NaN use the spellings +Inf, -Inf and NaN.
TEST(Encode, Values) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {18446744.0, "18446744"},
      {9007199254740992.0, "9007199254740992"},  // 2^53: still printed whole
      {1e300, "1e+300"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(prometheus::format_value(value), text) << value;
}

// Each family breaks one naming rule, and encode must throw std::invalid_argument instead of
// printing it. A colon is allowed in metric names but refused in label names, as the two direct
// checks show.
TEST(Encode, RefusesInvalidNames) {
  const std::vector<Family> bad = {
      prometheus::single("", "h", Type::Gauge, 0),
      prometheus::single("1up", "h", Type::Gauge, 0),
      prometheus::single("a-b", "h", Type::Gauge, 0),
      {"m", "h", Type::Gauge, {{"m", {{"a:b", "v"}}, 0}}},   // ':' only in metric names
      {"m", "h", Type::Gauge, {{"m", {{"__x", "v"}}, 0}}},   // reserved prefix
      {"m", "h", Type::Gauge, {{"other", {}, 0}}},            // sample of another family
  };
  for (const auto& f : bad) EXPECT_THROW(prometheus::encode({f}), std::invalid_argument) << f.name;
  EXPECT_TRUE(prometheus::valid_metric_name("job:rate_5m"));
  EXPECT_FALSE(prometheus::valid_label_name("job:rate"));
}

// Bounds 0.1 and 1 with cumulative counts 2 and 5 and a total of 6 give a +Inf bucket of 6,
// followed by the sum and count lines.
TEST(Histogram, BucketsSumAndCount) {
  const double bounds[] = {0.1, 1};
  const std::uint64_t at_most[] = {2, 5};
  EXPECT_EQ(prometheus::encode({prometheus::histogram("d_seconds", "Durations.", bounds, at_most, 6, 7.5)}),
            "# HELP d_seconds Durations.\n# TYPE d_seconds histogram\n"
            "d_seconds_bucket{le=\"0.1\"} 2\n"
            "d_seconds_bucket{le=\"1\"} 5\n"
            "d_seconds_bucket{le=\"+Inf\"} 6\n"
            "d_seconds_sum 7.5\n"
            "d_seconds_count 6\n");
}

// A bucket's bound is inclusive; past the last bound only +Inf counts.
TEST(Durations, BoundsAreInclusiveAndCountsCumulative) {
  http::Durations d;
  d.observe(0ns);
  d.observe(5ms);             // on the first bound
  d.observe(5ms + 1ns);       // just past it
  d.observe(1s);
  d.observe(60s);             // past every bound
  // Worked: 0 and 5 ms give at_most[0] = 2, and 5 ms + 1 ns brings at_most[1] to 3. 1 s makes
  // index 7 hold 4, while 60 s raises only count, to 5. The sum is 0 + 0.005 + 0.005000001 + 1 +
  // 60 = 61.010000001.
  const auto s = d.snapshot();
  EXPECT_EQ(s.count, 5u);
  EXPECT_EQ(s.at_most[0], 2u);   // <= 0.005
  EXPECT_EQ(s.at_most[1], 3u);   // <= 0.01
  EXPECT_EQ(s.at_most[7], 4u);   // <= 1
  EXPECT_EQ(s.at_most.back(), 4u);  // <= 10
  EXPECT_NEAR(s.sum_seconds, 61.010000001, 1e-9);
}

}  // namespace
