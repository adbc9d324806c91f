/*
 * Runs a TCP listener on a background thread that accepts connections and splits what each one
 * sends into lines, so tests can wait for connections, lines or closes. The serve thread does all
 * reads and, under mutex_, appends to connections_ and signals changed_; the wait methods block on
 * changed_ with a deadline. Connections are named by their index in connections_, which never
 * shrinks. A byte on the wake pipe ends serve, which the destructor needs before closing
 * descriptors.
 */
#include "tests/lib/collector.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_collector {

// Accepts only a numeric IPv4 or IPv6 literal, tried in that order; anything else, host names
// included, throws invalid_argument.
Collector::Collector(const std::string& address, unsigned short port) {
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
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listener_, 16) != 0) {
    std::string reason = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + reason);
  }
  // Reads back the bound address so port_ holds the port the kernel picked when port is 0.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

Collector::~Collector() {
  char stop = 0;
  // Any byte makes wake_[0] readable and ends serve; joining before closing means no read or
  // accept runs on a closed descriptor.
  [[maybe_unused]] auto n = write(wake_[1], &stop, 1);
  thread_.join();
  for (auto& c : connections_)
    if (c.fd >= 0) close(c.fd);
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void Collector::serve() {
  for (;;) {
    // Rebuilt every round from the open connections; index maps fds entry k, from 2 on, to
    // connection index[k - 2].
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
    // Wake pipe readable: stop without draining it.
    if (fds[0].revents != 0) return;
    std::lock_guard lock(mutex_);
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.push_back({fd, {}, {}});
    }
    for (std::size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto& c = connections_[index[k - 2]];
      // drop may have closed it while the lock was released for poll.
      if (c.fd < 0) continue;  // dropped meanwhile
      char buf[4096];
      ssize_t n = read(c.fd, buf, sizeof buf);
      // End of stream or a read error marks it closed, which keeps it out of later poll sets.
      if (n <= 0) {
        c.closed = true;
        continue;
      }
      c.partial.append(buf, static_cast<std::size_t>(n));
      // Cuts each complete line, newline removed, out of partial; a trailing fragment waits for
      // more data, e.g. "a\nb" yields "a" and keeps "b".
      for (auto nl = c.partial.find('\n'); nl != std::string::npos; nl = c.partial.find('\n')) {
        c.lines.push_back(c.partial.substr(0, nl));
        c.partial.erase(0, nl + 1);
      }
    }
    // Runs after every round, timeouts included, so waiters recheck their predicates at least
    // every 50 ms.
    changed_.notify_all();
  }
}

bool Collector::wait_connections(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return connections_.size() >= count; });
}

std::optional<std::vector<std::string>> Collector::lines(std::size_t index, std::size_t count,
                                                         std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, deadline,
                         [&] { return connections_.size() > index && connections_[index].lines.size() >= count; }))
    return std::nullopt;
  // A copy of every line so far, which may be more than count.
  return connections_[index].lines;
}

bool Collector::wait_closed(std::size_t index, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline,
                           [&] { return connections_.size() > index && connections_[index].closed; });
}

void Collector::drop(std::size_t index) {
  std::lock_guard lock(mutex_);
  // at throws for an index never accepted.
  auto& c = connections_.at(index);
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.closed = true;
}

}  // namespace test_collector
