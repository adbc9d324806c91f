// Metrics of the real server: reports to a collector on the fixed port
// 8094 of a loopback address, none without --influx, and warnings while the
// collector is unreachable. The cases share port 8094, so they run
// serially in one program.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/harness.hpp"
#include "tests/support/collector.hpp"

namespace {

using namespace std::chrono_literals;
using test_collector::Collector;
using test_collector::field;
using test_collector::is_report;

constexpr unsigned short influx_port = 8094;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Waits until the server's output holds `what` at least `n` times.
bool wait_output(const harness::Server& server, const std::string& what, std::size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    if (occurrences(server.output(), what) >= n) return true;
  return false;
}

TEST(Metrics, ReportsToACollectorOverIPv4AndIPv6) {
  harness::DataDir dir;
  for (std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Collector collector(address, influx_port);
    harness::Server server(dir, {"--influx", address});
    // The first report is written as soon as the connection is made.
    auto first = collector.lines(0, 4);
    ASSERT_TRUE(first);
    ASSERT_TRUE(is_report(*first, 0));
    if (address != "127.0.0.1") continue;
    // The next report, ten seconds later, counts one more 404 and one more 200.
    EXPECT_EQ(server.get("/no/such/page").status, 404);
    EXPECT_EQ(server.get("/robots.txt").status, 200);
    auto next = collector.lines(0, 8);
    ASSERT_TRUE(next);
    ASSERT_TRUE(is_report(*next, 4));
    EXPECT_EQ(field((*next)[4], "4xx"), field((*next)[0], "4xx") + 1);
    EXPECT_EQ(field((*next)[4], "2xx"), field((*next)[0], "2xx") + 1);
    EXPECT_EQ(occurrences(server.output(), "influx"), 0u) << server.output();
  }
}

TEST(Metrics, WithoutInfluxNoConnectionIsAttempted) {
  harness::DataDir dir;
  Collector collector("127.0.0.1", influx_port);
  harness::Server server(dir);
  EXPECT_EQ(server.get("/robots.txt").status, 200);
  EXPECT_FALSE(collector.wait_connections(1, 1s));
  EXPECT_EQ(occurrences(server.output(), "influx"), 0u) << server.output();
}

TEST(Metrics, UnreachableCollectorWarnsRepeatedlyAndTheServerKeepsServing) {
  harness::DataDir dir;
  harness::Server server(dir, {"--influx", "127.0.0.1"});
  const std::string warning = "[WARNING] [application] failed to connect to influx 127.0.0.1:8094: Connection refused";
  EXPECT_TRUE(wait_output(server, warning, 2)) << server.output();
  EXPECT_EQ(server.get("/robots.txt").status, 200);
}

}  // namespace
