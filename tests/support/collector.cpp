/*
 * Listens on a TCP address and collects the newline-terminated lines each client connection sends,
 * so tests can wait for connections, lines or closes with a deadline. The constructor binds, reads
 * back the actual port and then starts serve on a background thread. serve polls a wake pipe, the
 * listener and the open connections, and appends accepted connections and complete lines to
 * connections_ under mutex_, notifying changed_ after every poll. The waiting methods sleep on
 * changed_ until their condition holds or the deadline passes, and the destructor writes to the
 * wake pipe to stop serve before anything is closed. is_report and field read lines made of a
 * measurement name, one tag and comma-separated integer fields ending in 'i'.
 */
#include "tests/support/collector.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace test_collector {

Collector::Collector(const std::string& address, unsigned short port) {
  // sockaddr_storage is large enough for either family; v4 and v6 are two views of the same bytes,
  // and only the one whose family is set gets used.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    throw std::invalid_argument("not an address: " + address);
  }
  listener_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // errno is read before close, which could overwrite it, so the message gives the reason of the
  // call that failed.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listener_, 16) != 0) {
    std::string reason = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + reason);
  }
  // Reads the bound address back, so that asking for port 0 yields the port the kernel picked.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The thread starts last because serve reads listener_ and wake_, which must exist first.
  thread_ = std::thread([this] { serve(); });
}

Collector::~Collector() {
  char stop = 0;
  // One byte makes wake_[0] readable, serve returns, and join can finish; without the write, join
  // would wait forever.
  [[maybe_unused]] auto n = write(wake_[1], &stop, 1);
  thread_.join();
  // Descriptors are closed only after join, so serve never polls a closed one.
  for (auto& c : connections_)
    if (c.fd >= 0) close(c.fd);
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void Collector::serve() {
  for (;;) {
    // fds[0] is the wake pipe, fds[1] the listener, and fds[k] for k >= 2 is connection index[k -
    // 2].
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    std::vector<std::size_t> index;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < connections_.size(); ++i)
        if (connections_[i].fd >= 0 && !connections_[i].closed) {
          fds.push_back({connections_[i].fd, POLLIN, 0});
          index.push_back(i);
        }
    }
    // Short polls so that a connection dropped by the test leaves the set.
    if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    // The lock is released during poll, so drop may close a connection in between; the fd check
    // below catches that.
    std::lock_guard lock(mutex_);
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Connections are numbered in accept order, and that index is what tests pass to lines,
      // wait_closed and drop.
      if (fd >= 0) connections_.push_back({fd, {}, {}});
    }
    for (std::size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto& c = connections_[index[k - 2]];
      if (c.fd < 0) continue;  // dropped meanwhile
      char buf[4096];
      ssize_t n = read(c.fd, buf, sizeof buf);
      // Zero is end of stream and a negative count an error; both mark the connection closed, and
      // its descriptor stays open until drop or the destructor.
      if (n <= 0) {
        c.closed = true;
        continue;
      }
      c.partial.append(buf, static_cast<std::size_t>(n));
      // Only newline-terminated text becomes a line: "a\nb" adds "a" and leaves "b" in partial
      // until its newline arrives.
      for (auto nl = c.partial.find('\n'); nl != std::string::npos; nl = c.partial.find('\n')) {
        c.lines.push_back(c.partial.substr(0, nl));
        c.partial.erase(0, nl + 1);
      }
    }
    // Waiters are woken after every pass, timeouts included, and recheck their own conditions.
    changed_.notify_all();
  }
}

bool Collector::wait_connections(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // connections_ only grows, since drop just marks an entry, so once this count is reached it
  // stays reached.
  return changed_.wait_for(lock, deadline, [&] { return connections_.size() >= count; });
}

std::optional<std::vector<std::string>> Collector::lines(std::size_t index, std::size_t count,
                                                         std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // Returns every line received so far on that connection once there are at least count of them,
  // or nullopt at the deadline.
  if (!changed_.wait_for(lock, deadline,
                         [&] { return connections_.size() > index && connections_[index].lines.size() >= count; }))
    return std::nullopt;
  return connections_[index].lines;
}

bool Collector::wait_closed(std::size_t index, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline,
                           [&] { return connections_.size() > index && connections_[index].closed; });
}

void Collector::drop(std::size_t index) {
  std::lock_guard lock(mutex_);
  // at() throws for an index that was never accepted.
  auto& c = connections_.at(index);
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.closed = true;
}

namespace {

// "name=123i,..." as (name, value) pairs; nullopt when a field is malformed.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> split_fields(const std::string& text) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    auto eq = item.find('=');
    if (eq == std::string::npos || item.size() < eq + 3 || item.back() != 'i') return std::nullopt;
    std::uint64_t value = 0;
    const char* first = item.data() + eq + 1;
    const char* last = item.data() + item.size() - 1;
    // The digits run from after '=' up to the final 'i' and must be used up entirely, so "a=1xi"
    // is refused.
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    out.emplace_back(item.substr(0, eq), value);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

// The four measurements of a report in the order they must arrive, each with its field names in
// order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& report_layout() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> layout = {
      {"http_response", {"1xx", "2xx", "3xx", "4xx", "5xx"}},
      {"rusage", {"utime",   "stime",  "maxrss",   "ixrss",    "idrss",    "isrss",  "minflt", "majflt",
                  "nswap",   "inblock", "outblock", "msgsnd",  "msgrcv",   "nsignals", "nvcsw", "nivcsw",
                  "vsize",   "rss",    "tsize",    "dsize",    "ssize",    "runtime", "cow",   "start"}},
      {"logs", {"warnings", "errors"}},
      {"gc", {"minor_collections", "major_collections", "heap_words", "live_words", "live_blocks", "free_words",
              "fragments", "compactions", "top_heap_words", "stack_size", "forced_major_collections",
              "live_stacks_words"}},
  };
  return layout;
}

::testing::AssertionResult is_report(const std::vector<std::string>& lines, std::size_t from) {
  const auto& layout = report_layout();
  // A report needs one line per measurement starting at from, four in all.
  if (lines.size() < from + layout.size())
    return ::testing::AssertionFailure() << "only " << lines.size() - from << " lines from line " << from;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const std::string& line = lines[from + i];
    // Line from + i must begin with the i-th measurement and the tag vm=vardek-web followed by a
    // space.
    std::string prefix = layout[i].first + ",vm=vardek-web ";
    if (line.rfind(prefix, 0) != 0)
      return ::testing::AssertionFailure() << "line " << from + i << " does not start with \"" << prefix
                                           << "\": " << line;
    auto fields = split_fields(line.substr(prefix.size()));
    if (!fields) return ::testing::AssertionFailure() << "malformed fields: " << line;
    std::vector<std::string> names;
    for (const auto& f : *fields) names.push_back(f.first);
    // The field names must match the layout exactly, in order and in number; the values are not
    // checked here.
    if (names != layout[i].second) return ::testing::AssertionFailure() << "unexpected fields: " << line;
  }
  return ::testing::AssertionSuccess();
}

std::uint64_t field(const std::string& line, const std::string& name) {
  // Everything up to the first space is the measurement and tag; the value of the first field with
  // that name is returned, and a malformed or missing field throws.
  auto fields = split_fields(line.substr(line.find(' ') + 1));
  if (fields)
    for (const auto& [n, v] : *fields)
      if (n == name) return v;
  throw std::runtime_error("no field " + name + " in " + line);
}

}  // namespace test_collector
