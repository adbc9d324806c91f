#pragma once
// One connection of the server: requests read, handed to the handler and
// answered in order until one side closes. Part of the transport: only
// server.cpp and listener.cpp include this.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "platform/http/connection_limits.hpp"
#include "platform/http/forwarded.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"

namespace http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

logging::Source& transport_log();

// The open connections, so that stop() can close idle keep-alive ones
// instead of waiting for their timeouts.
class SessionRegistry {
 public:
  // Registers a stream for as long as the value lives. A session declares
  // it after its stream, so no path out of the session, exceptions
  // included, leaves an entry behind.
  class Entry {
   public:
    Entry(SessionRegistry& registry, beast::tcp_stream& stream)
        : registry_(registry), id_(registry.add(stream)) {}
    ~Entry() { registry_.remove(id_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    std::uint64_t id() const { return id_; }

   private:
    SessionRegistry& registry_;
    std::uint64_t id_;
  };

  // Posts a close of the stream registered as `id`, if it still is, to its strand.
  void close_later(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(id); it != streams_.end()) asio::post(it->second.strand, [this, id] { close(id); });
  }

  // Posts a close of each registered stream to the stream's own strand,
  // then `done` once they have all run.
  void close_all(std::function<void()> done) {
    std::unique_lock lock(mutex_);
    if (streams_.empty()) {
      lock.unlock();
      done();
      return;
    }
    auto left = std::make_shared<std::atomic<std::size_t>>(streams_.size());
    for (const auto& [id, registered] : streams_)
      asio::post(registered.strand, [this, id, left, done] {
        close(id);
        if (left->fetch_sub(1) == 1) done();
      });
  }

 private:
  struct Registered {
    beast::tcp_stream* stream;
    asio::any_io_executor strand;  // kept here: stop() must not touch the stream from its own thread
  };

  std::uint64_t add(beast::tcp_stream& stream) {
    std::lock_guard lock(mutex_);
    streams_.emplace(next_id_, Registered{&stream, stream.get_executor()});
    return next_id_++;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    streams_.erase(id);
  }

  // Runs on the stream's strand; the session may have ended in the meantime.
  void close(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(id); it != streams_.end()) {
      boost::system::error_code ignored;
      it->second.stream->socket().close(ignored);
    }
  }

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Registered> streams_;
};

// What every session of one server shares. The server declares each before
// its context, so that sessions the context destroys after stop() still
// find them.
struct SessionShared {
  const Config& cfg;
  SessionRegistry& sessions;
  const TrustedProxies& trusted_proxies;
  Counters& counters;
  const Middleware& middleware;
  const Handler& handler;
};

// Serves one accepted connection until either side closes it; `place`
// counts it against the connection caps until then.
awaitable<void> serve_connection(const SessionShared& shared, tcp::socket socket, ConnectionLimits::Place place);

}  // namespace http
