// The metric sources, and the metrics device running on a real server
// against a collector on a loopback port of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "web/metrics.hpp"
#include "platform/log/log.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/collector.hpp"

namespace {

using namespace std::chrono_literals;
using test_collector::Collector;
using test_collector::field;
using test_collector::is_report;

// Captures log messages as "[LEVEL] [source] text".
class LogCapture {
 public:
  // Installs a reporter that formats each message and appends it under the mutex, then wakes every
  // `wait_for`, so lines logged from the server's threads reach the test thread.
  LogCapture() {
    logging::set_reporter([this](const logging::Message& m) {
      std::lock_guard lock(mutex_);
      lines_.push_back(fmt::format("[{}] [{}] {}", logging::level_name(m.level), m.source->name(), m.text));
      changed_.notify_all();
    });
  }
  // Hands `set_reporter` an empty function, so the lambda that captures `this` is not left
  // installed after the capture is gone.
  ~LogCapture() { logging::set_reporter({}); }
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return count_locked(prefix);
  }
  // Returns true as soon as at least `n` captured lines start with `prefix`, and false if the
  // deadline passes first. The predicate is checked under the lock before any wait, so lines
  // logged before the call count too.
  bool wait_for(const std::string& prefix, std::size_t n, std::chrono::milliseconds deadline = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return count_locked(prefix) >= n; });
  }

 private:
  std::size_t count_locked(const std::string& prefix) const {
    std::size_t n = 0;
    // `rfind(prefix, 0)` only tries position 0, so this is a starts-with test. An empty prefix
    // matches every line, so `count("")` gives the total number of messages.
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::vector<std::string> field_names(const influx::Measurement& m) {
  std::vector<std::string> names;
  for (const auto& f : m.fields) names.push_back(f.name);
  return names;
}

// Throws instead of returning zero, so a test that reads a field the measurement lacks fails and
// names the field.
std::uint64_t value(const influx::Measurement& m, const std::string& name) {
  for (const auto& f : m.fields)
    if (f.name == name) return f.value;
  throw std::runtime_error("no field " + name);
}

// The four sources, taken in the order http_response, rusage, logs, gc, must match `report_layout`
// entry by entry: same field names in the same order, and no tags.
TEST(MetricSources, FieldsInReportOrder) {
  http::Counters counters;
  const std::vector<influx::Measurement> measured = {metrics::http_response(counters), metrics::rusage(getpid()),
                                                     metrics::logs(), metrics::gc()};
  const auto& layout = test_collector::report_layout();
  // Checked first, so `measured[i]` is in range for every index of the layout.
  ASSERT_EQ(measured.size(), layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) {
    EXPECT_TRUE(measured[i].tags.empty()) << layout[i].first;
    EXPECT_EQ(field_names(measured[i]), layout[i].second) << layout[i].first;
  }
}

TEST(MetricSources, RegisteredSoThatReportsFollowTheLayout) {
  http::Counters counters;
  influx::Registry registry;
  // `register_sources` returns an expected value. A second registration on the same registry fails
  // with the name-collision error, so each registry takes the sources only once.
  ASSERT_TRUE(metrics::register_sources(registry, counters, getpid()));
  std::vector<std::string> names;
  for (const auto& [name, fields] : test_collector::report_layout()) names.push_back(name);
  // The registry lists its names in registration order, and that order must match the layout.
  EXPECT_EQ(registry.names(), names);
  auto again = metrics::register_sources(registry, counters, getpid());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "source with same name already exists");
}

TEST(MetricSources, ResponsesByStatusClass) {
  http::Counters counters;
  // 99 and 600 fall outside 100 to 599 and land in no class. The ten statuses therefore count
  // 1+2+1+2+2 = 8, and 599 still counts as 5xx.
  for (int status : {101, 200, 204, 301, 404, 404, 500, 599, 99, 600}) counters.count(status);
  auto m = metrics::http_response(counters);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"1xx", 1}, {"2xx", 2}, {"3xx", 1}, {"4xx", 2}, {"5xx", 2}};
  for (const auto& [name, n] : expected) EXPECT_EQ(value(m, name), n) << name;
}

TEST(MetricSources, LogsCountWarningsAndErrorsOfEverySource) {
  LogCapture capture;
  auto before = metrics::logs();
  logging::warn(logging::default_source(), "one warning");
  logging::err(logging::source("metrics-test"), "an error");
  logging::err(logging::default_source(), "another error");
  auto after = metrics::logs();
  // The log counters are process-wide and keep counts from earlier tests, so the test compares
  // before and after. One warning adds 1, and two errors from two different sources add 2.
  EXPECT_EQ(value(after, "warnings"), value(before, "warnings") + 1);
  EXPECT_EQ(value(after, "errors"), value(before, "errors") + 2);
}

TEST(MetricSources, RusageOfThisProcess) {
  auto m = metrics::rusage(getpid());
  for (const char* name : {"maxrss", "minflt", "vsize", "rss", "tsize"}) EXPECT_GT(value(m, name), 0u) << name;
  // `rss` is multiplied by the page size before the comparison, so it is counted in pages while
  // `vsize` is in bytes. The resident pages can never take more bytes than the virtual size.
  EXPECT_GE(value(m, "vsize"), value(m, "rss") * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  // The start time is this test program's, in seconds since the epoch.
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // Allows one second of slack for rounding, and up to an hour for a test program that has been
  // running a while.
  EXPECT_LE(value(m, "start"), now + 1);
  EXPECT_GE(value(m, "start") + 3600, now);
}

TEST(MetricSources, UnreadableRusageLogsAnErrorAndGivesNoFields) {
  LogCapture capture;
  auto m = metrics::rusage(0);  // no process has a /proc entry numbered 0
  EXPECT_TRUE(m.fields.empty());
  // Exactly one error is expected: a failed read logs once, from the application source, and gives
  // an empty measurement.
  EXPECT_EQ(capture.count("[ERROR] [application] error measuring rusage: /proc/0/stat: No such file or directory"),
            1u);
}

TEST(MetricSources, AllocatorSummary) {
  auto m = metrics::gc();
  // Live words are part of the heap, so they can never exceed it.
  EXPECT_GE(value(m, "heap_words"), value(m, "live_words"));
  // A heap without a collector has no collections, compactions or stacks.
  for (const char* name : {"minor_collections", "major_collections", "compactions", "forced_major_collections",
                           "stack_size", "live_stacks_words"})
    EXPECT_EQ(value(m, name), 0u) << name;
}

// The /metrics families carry every field the Influx reporter sends, one
// sample each, and the same counts where two readings cannot differ.
TEST(PrometheusFamilies, EveryReportedFieldOnce) {
  // Four responses and a single 2 ms duration give the families fixed counts to check against.
  http::Counters counters;
  for (int status : {200, 200, 404, 503}) counters.count(status);
  counters.durations.observe(2ms);
  const auto families = metrics::prometheus_families(counters, getpid());
  // Finds the first sample, in any family, with this name and exactly these labels in this order.
  // It returns nullopt otherwise, so a missing sample fails the comparison visibly instead of
  // reading zero.
  auto sample = [&](const std::string& name, const std::vector<prometheus::Label>& labels) -> std::optional<double> {
    for (const auto& f : families)
      for (const auto& s : f.samples)
        if (s.name == name && s.labels.size() == labels.size() &&
            std::equal(labels.begin(), labels.end(), s.labels.begin(),
                       [](const auto& a, const auto& b) { return a.name == b.name && a.value == b.value; }))
          return s.value;
    return std::nullopt;
  };
  // Each Influx status-class field has a counter sample labelled with its class, and the two hold
  // the same number.
  for (const auto& f : metrics::http_response(counters).fields)
    EXPECT_EQ(sample("vardek_http_responses_total", {{"class", f.name}}), static_cast<double>(f.value)) << f.name;
  const auto logs = metrics::logs();
  EXPECT_EQ(sample("vardek_log_messages_total", {{"level", "warning"}}), static_cast<double>(value(logs, "warnings")));
  EXPECT_EQ(sample("vardek_log_messages_total", {{"level", "error"}}), static_cast<double>(value(logs, "errors")));
  // Each rusage and gc field has a family of its own, named after it and
  // never falling back to the unknown-field gauge.
  std::size_t fields = 0;
  // Rusage is read twice here, once inside `prometheus_families` and once in this loop. For that
  // reason only the names and sample counts are compared, not the values.
  for (const auto& [source, m] : {std::pair{"rusage", metrics::rusage(getpid())}, std::pair{"gc", metrics::gc()}}) {
    for (const auto& f : m.fields) {
      ++fields;
      const std::string prefix = fmt::format("vardek_{}_{}", source, f.name);
      auto named = std::count_if(families.begin(), families.end(), [&](const prometheus::Family& fam) {
        // A family counts only if it holds a single sample and its help is not the generic
        // "<field> of <source>." text, which marks the unknown-field gauge.
        return fam.name.starts_with(prefix) && fam.samples.size() == 1 && fam.help != f.name + " of " + source + ".";
      });
      EXPECT_EQ(named, 1) << prefix;
    }
  }
  EXPECT_EQ(families.size(), 2 + fields + 1);  // responses, logs, the fields, durations
  EXPECT_EQ(sample("vardek_gc_compactions_total", {}), 0.0);
  // 2 ms is below the 0.005 s bound, so that cumulative bucket holds the one observation.
  EXPECT_EQ(sample("vardek_http_request_duration_seconds_bucket", {{"le", "0.005"}}), 1.0);
  EXPECT_EQ(sample("vardek_http_request_duration_seconds_count", {}), 1.0);
  // The whole set must also go through the text encoder without an exception.
  EXPECT_NO_THROW(prometheus::encode(families));
}

// An http::Server with one device, serving 404 for /missing and 200 for
// everything else, on a thread of its own.
class RunningServer {
 public:
  // Port 0 lets the system choose the port. The constructor blocks on the promise until `run`
  // reports the port it is listening on, or rethrows whatever `run` threw before that.
  explicit RunningServer(http::Device device) {
    http::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.threads = 2;
    server_ = std::make_unique<http::Server>(cfg);
    // `mutable` is needed so the captured device can be moved out of the lambda into the vector.
    thread_ = std::thread([this, d = std::move(device)]() mutable {
      std::vector<http::Device> devices;
      devices.push_back(std::move(d));
      http::Handler handler = [](http::Request& req) -> http::awaitable<http::Response> {
        co_return http::text_response(req.target == "/missing" ? 404 : 200, "body\n");
      };
      try {
        server_->run(std::move(devices), {}, handler, [this](unsigned short p) { listening_.set_value(p); });
      } catch (...) {
        listening_.set_exception(std::current_exception());
      }
    });
    // `get()` rethrows an exception stored by the catch block below, so a server that fails to
    // start fails the test right here.
    port_ = listening_.get_future().get();
  }
  ~RunningServer() { stop(); }
  // Returns once the server's run, device release included, has ended.
  void stop() {
    // After the first join the thread is no longer joinable. An explicit `stop()` followed by the
    // destructor's call therefore stops the server only once.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }
  int get(const std::string& target) const { return harness::http("127.0.0.1", port_, target).status; }

 private:
  std::unique_ptr<http::Server> server_;
  std::promise<unsigned short> listening_;
  std::thread thread_;
  unsigned short port_ = 0;
};

metrics::Options fast(unsigned short port) {
  // 50 ms periods keep each test's waits short, both between reports and between reconnection
  // attempts.
  return {.report_period = 50ms, .retry_period = 50ms, .port = port};
}

TEST(MetricsDevice, ReportsAndCountsResponsesOverIPv4AndIPv6) {
  for (std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    LogCapture capture;
    // Port 0 gives the collector its own free port, which the device is then told to use.
    Collector collector(address, 0);
    RunningServer server(metrics::device(address, fast(collector.port())));
    // Reads from the first connection until at least four lines have arrived. Each report is four
    // lines, one per measurement, in layout order.
    auto first = collector.lines(0, 4);
    ASSERT_TRUE(first);
    ASSERT_TRUE(is_report(*first, 0));
    // The last complete report before the two requests.
    std::size_t base = (first->size() / 4 - 1) * 4;
    ASSERT_TRUE(is_report(*first, base));
    auto count = [](const std::vector<std::string>& lines, std::size_t at, const char* cls) {
      return field(lines[at], cls);
    };
    EXPECT_EQ(server.get("/missing"), 404);
    EXPECT_EQ(server.get("/"), 200);
    // Reports made while the requests were answered may show one of them;
    // none may show more, and a later one shows both.
    bool both = false;
    // Moves forward one report at a time, waiting for each to arrive. The loop ends at the first
    // report that shows both requests, and the ASSERT inside fails if the collector times out
    // first.
    for (std::size_t at = base + 4; !both; at += 4) {
      auto lines = collector.lines(0, at + 4);
      ASSERT_TRUE(lines) << "no report with both responses";
      ASSERT_TRUE(is_report(*lines, at));
      // Only 2xx and 4xx may move, because the two requests answer 404 and 200.
      for (const char* cls : {"1xx", "3xx", "5xx"}) EXPECT_EQ(count(*lines, at, cls), count(*lines, base, cls));
      auto d4 = count(*lines, at, "4xx") - count(*lines, base, "4xx");
      auto d2 = count(*lines, at, "2xx") - count(*lines, base, "2xx");
      // Each request adds at most one to its class. A larger difference would mean a response was
      // counted twice.
      ASSERT_LE(d4, 1u);
      ASSERT_LE(d2, 1u);
      both = d4 == 1 && d2 == 1;
    }
    server.stop();
    // Stopping the server releases the device, and that must close its connection to the
    // collector.
    EXPECT_TRUE(collector.wait_closed(0));
    EXPECT_EQ(capture.count("[WARNING]"), 0u);
  }
}

TEST(MetricsDevice, ReconnectsAfterTheCollectorDropsTheConnection) {
  LogCapture capture;
  Collector collector("127.0.0.1", 0);
  RunningServer server(metrics::device("127.0.0.1", fast(collector.port())));
  ASSERT_TRUE(collector.lines(0, 4));
  collector.drop(0);
  std::string failed =
      fmt::format("[WARNING] [application] failed to write to influx 127.0.0.1:{}: ", collector.port());
  EXPECT_TRUE(capture.wait_for(failed, 1));
  auto again = collector.lines(1, 4);
  ASSERT_TRUE(again);
  EXPECT_TRUE(is_report(*again, 0));
}

TEST(MetricsDevice, WarnsWhileUnreachableAndKeepsServing) {
  for (std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    LogCapture capture;
    // Nothing listens on this port, so every connection attempt is refused.
    unsigned short port = harness::free_port();
    RunningServer server(metrics::device(address, fast(port)));
    std::string failed =
        fmt::format("[WARNING] [application] failed to connect to influx {}:{}: Connection refused", address, port);
    // Three refusals show the device keeps retrying every retry period and logs a warning for each
    // attempt, while the server still answers requests.
    EXPECT_TRUE(capture.wait_for(failed, 3));
    EXPECT_EQ(server.get("/"), 200);
    server.stop();
    // The refused-connection warning must be the only kind of warning logged.
    EXPECT_EQ(capture.count("[WARNING]"), capture.count(failed));
  }
}

TEST(MetricsDevice, WithoutAnAddressNothingIsMeasuredOrSent) {
  LogCapture capture;
  Collector collector("127.0.0.1", 0);
  // Without an address the device keeps its name but never connects. `count("")` at the end checks
  // that it logged nothing at all.
  auto device = metrics::device(std::nullopt, fast(collector.port()));
  EXPECT_EQ(device.name, "metrics");
  RunningServer server(std::move(device));
  EXPECT_EQ(server.get("/"), 200);
  EXPECT_FALSE(collector.wait_connections(1, 500ms));
  server.stop();
  EXPECT_EQ(capture.count(""), 0u);
}

TEST(MetricsDevice, RefusesAnAddressThatIsNotNumeric) {
  // Only numeric addresses are taken: a host name and an address with a port are both refused when
  // the device is built.
  EXPECT_THROW(metrics::device("localhost"), std::invalid_argument);
  EXPECT_THROW(metrics::device("127.0.0.1:8094"), std::invalid_argument);
}

}  // namespace
