#pragma once
// The server's listening socket: accepts connections and starts a session
// for each one the connection caps admit. Part of the transport, like
// session.hpp.
#include <boost/asio.hpp>

#include "platform/http/connection_limits.hpp"
#include "platform/http/session.hpp"

namespace http {

// Lets a warning that every new connection could repeat through at most once
// per interval, with the count of those held back since.
class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // The count held back since the last one let through; none: hold this one back.
  std::optional<std::uint64_t> pass() {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_, 0);
  }

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_ = 0;
};

class Listener {
 public:
  // `limits` and `shared` outlive the context: sessions it destroys late use them.
  Listener(asio::io_context& ioc, ConnectionLimits& limits, const SessionShared& shared);

  // Binds and listens on the configured address; throws on failure.
  void listen();
  unsigned short port() const { return port_; }
  // Accepts until close(); runs on the acceptor's strand.
  awaitable<void> accept_loop();
  asio::any_io_executor executor() { return acceptor_.get_executor(); }
  // Closes the socket and ends the loop; call on executor().
  void close();

 private:
  void admit(tcp::socket socket);

  asio::io_context& ioc_;
  ConnectionLimits& connections_;
  const SessionShared& shared_;
  // On a strand of its own, so that stop() can close it while accept_loop
  // runs on another thread.
  tcp::acceptor acceptor_;
  // The accept loop's own, on the acceptor's strand.
  asio::steady_timer accept_pause_;
  unsigned short port_ = 0;
  Throttle pause_warnings_;
  Throttle refusal_warnings_;
  Throttle reclaim_warnings_;
};

}  // namespace http
