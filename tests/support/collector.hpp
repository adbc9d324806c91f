#pragma once
// A line-protocol collector for tests: listens on a loopback address,
// accepts any number of connections and keeps the lines each one sends;
// and the checks of the server's reports that the tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_collector {

using namespace std::chrono_literals;

class Collector {
 public:
  // Port 0 picks a free one. Throws when the address cannot be bound.
  Collector(const std::string& address, unsigned short port);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  unsigned short port() const { return port_; }
  // Waits until `count` connections were accepted; false at the deadline.
  bool wait_connections(std::size_t count, std::chrono::milliseconds deadline = 30s);
  // The complete lines received on connection `index` (0 = first
  // accepted), once there are at least `count`; nullopt at the deadline.
  std::optional<std::vector<std::string>> lines(std::size_t index, std::size_t count,
                                                std::chrono::milliseconds deadline = 30s);
  // Waits until the peer closed connection `index`.
  bool wait_closed(std::size_t index, std::chrono::milliseconds deadline = 30s);
  // Closes connection `index` from this side, as a collector going away.
  void drop(std::size_t index);

 private:
  struct Connection {
    int fd;
    std::string partial;
    std::vector<std::string> lines;
    bool closed = false;
  };
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Connection> connections_;
  std::thread thread_;
};

// The measurements of every report, in order, with their fields in order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& report_layout();

// Lines [from, from + 4) are one report: each measurement of the layout in
// turn, then ",vm=vardek-web ", then its fields in order, each an unsigned
// number with the suffix "i".
::testing::AssertionResult is_report(const std::vector<std::string>& lines, std::size_t from);

// The value of a field of a well-formed line.
std::uint64_t field(const std::string& line, const std::string& name);

}  // namespace test_collector
