#include "platform/http/listener.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace http {

using namespace std::chrono_literals;

namespace {

// Out of descriptors, accepting pauses this long, doubling up to the most.
constexpr auto accept_pause_first = 50ms;
constexpr auto accept_pause_most = 1000ms;
// A warning repeated by every connection is logged at most this often.
constexpr auto warning_interval = 10s;

// Accepting fails for want of descriptors, buffers or memory: trying again
// at once would fail again.
bool out_of_resources(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

}  // namespace

Listener::Listener(asio::io_context& ioc, ConnectionLimits& limits, const SessionShared& shared)
    : ioc_(ioc), connections_(limits), shared_(shared), acceptor_(asio::make_strand(ioc)),
      accept_pause_(acceptor_.get_executor()), pause_warnings_(warning_interval), refusal_warnings_(warning_interval),
      reclaim_warnings_(warning_interval) {}

void Listener::listen() {
  auto address = asio::ip::make_address(shared_.cfg.host);
  tcp::endpoint ep(address, shared_.cfg.port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  if (address.is_v6()) acceptor_.set_option(asio::ip::v6_only(true));
  acceptor_.bind(ep);
  acceptor_.listen(shared_.cfg.backlog);
  port_ = acceptor_.local_endpoint().port();
}

void Listener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  accept_pause_.cancel();
}

// Accepts until the acceptor closes. Out of descriptors (or buffers, or
// memory) it pauses, leaving the clients waiting in the backlog, instead
// of failing again at once.
awaitable<void> Listener::accept_loop() {
  std::chrono::milliseconds pause = accept_pause_first;
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      if (out_of_resources(ec)) {
        if (auto held = pause_warnings_.pass())
          logging::warn(transport_log(), "Cannot accept a connection: {}; pausing {} ms ({} more pauses not logged)",
                        ec.message(), pause.count(), *held);
        accept_pause_.expires_after(pause);
        co_await accept_pause_.async_wait(asio::as_tuple(asio::use_awaitable));
        pause = std::min<std::chrono::milliseconds>(pause * 2, accept_pause_most);
      }
      continue;
    }
    pause = accept_pause_first;
    admit(std::move(socket));
  }
}

// Starts the session of a new connection, in the place of the oldest idle
// one past a cap, or closes it at once when none is idle.
void Listener::admit(tcp::socket socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone: the socket closes with its value
  const std::string address = remote.address().to_string();
  // A proxy speaks for many clients: only the cap in all bounds it.
  auto entered = connections_.enter(address, !shared_.trusted_proxies.trusts(remote.address()));
  if (entered.reclaimed) {
    if (auto held = reclaim_warnings_.pass())
      logging::warn(transport_log(), "Closing an idle connection from {} to admit one from {} ({} more not logged)",
                    *entered.reclaimed, address, *held);
  }
  if (!entered.place) {
    if (auto held = refusal_warnings_.pass())
      logging::warn(transport_log(),
                    "Closing a new connection from {}: {} connections in all or {} from one address are open "
                    "and none is idle ({} more not logged)",
                    address, shared_.cfg.max_connections, shared_.cfg.max_connections_per_address, *held);
    socket.close(ec);
    return;
  }
  // Small responses go out at once instead of waiting for the peer's
  // delayed acknowledgement of the previous segment.
  socket.set_option(tcp::no_delay(true), ec);
  auto ex = socket.get_executor();
  asio::co_spawn(ex, serve_connection(shared_, std::move(socket), std::move(*entered.place)), asio::detached);
}

}  // namespace http
