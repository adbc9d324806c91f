#pragma once
// Operational figures: the four metric sources, the server device that
// pushes them to a line-protocol collector, and the same figures with the
// request durations as Prometheus families for the /metrics page.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/influx/influx.hpp"
#include "platform/prometheus/prometheus.hpp"

namespace metrics {

// ("vm", "vardek-web"), carried by every line.
const std::vector<influx::Tag>& global_tags();

// Responses sent, by status class: "1xx" .. "5xx".
influx::Measurement http_response(const http::Counters& counters);
// Resource usage of process `pid` (getrusage and its /proc stat entry).
// When that cannot be read, logs "error measuring rusage: %s" at error
// level and gives a measurement without fields.
influx::Measurement rusage(int pid);
// Warning and error messages logged since start.
influx::Measurement logs();
// The allocator's summary under the field names of a collected heap; the
// figures malloc has no counterpart for are zero.
influx::Measurement gc();

// Registers gc, logs, rusage and http_response, so that a report lists
// them in the reverse order.
std::expected<void, std::string> register_sources(influx::Registry& registry, const http::Counters& counters,
                                                  int pid);

// The four sources' figures as Prometheus families: responses by status
// class and log messages by level as labelled counters, every rusage and gc
// field as a family of its own (vardek_rusage_utime_microseconds_total,
// vardek_gc_heap_words, ...), then the request durations as the histogram
// vardek_http_request_duration_seconds.
std::vector<prometheus::Family> prometheus_families(const http::Counters& counters, int pid);

// The /metrics page: prometheus_families of this process, never stored
// by a cache (the figures move with every request) nor indexed.
http::awaitable<http::Response> prometheus_page(const http::Counters& counters);

struct Options {
  std::chrono::milliseconds report_period{10'000};
  std::chrono::milliseconds retry_period{5'000};
  unsigned short port = 8094;
};

// The metrics device: with a collector address (numeric IPv4 or IPv6), its
// creation starts the reporting task on the server's context and its
// release cancels it; without one it does nothing. Throws
// std::invalid_argument for an address that is not numeric.
http::Device device(std::optional<std::string> collector, Options options = {});

}  // namespace metrics
