#pragma once
// Operational figures pushed to a line-protocol collector: the four metric
// sources and the server device that runs the reporting task.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/influx/influx.hpp"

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
