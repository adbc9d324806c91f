// The server: its context and threads, the listener, the sessions, and the
// devices created before the first request. Handlers see only the plain
// Request and Response of http.hpp.
#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/http/listener.hpp"
#include "platform/http/session.hpp"

namespace http {

std::size_t default_max_connections() {
  constexpr std::size_t headroom = 64, most = 10000;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return std::clamp(soft >= 2 * headroom ? soft - headroom : soft / 2, std::size_t{1}, most);
}

struct Server::Impl {
  Config cfg;
  // Declared before the context: coroutine frames that the context destroys
  // after stop() still use them.
  SessionRegistry sessions;
  ConnectionLimits connections{cfg.max_connections, cfg.max_connections_per_address};
  TrustedProxies trusted_proxies{cfg.trusted_proxies};
  Counters counters;
  Middleware middleware;
  Handler handler;
  SessionShared shared{cfg, sessions, trusted_proxies, counters, middleware, handler};
  // Its services (the blocking pool among them) shut down with it.
  asio::io_context ioc;
  Listener listener{ioc, connections, shared};

  explicit Impl(Config c) : cfg(std::move(c)), ioc(static_cast<int>(thread_count())) {}

  unsigned thread_count() const {
    if (cfg.threads != 0) return cfg.threads;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  }

  // Asio objects are not safe to use from two threads at once: each close
  // runs on the strand of what it closes, and the context stops once the
  // listener and every connection are closed.
  void stop() {
    asio::post(listener.executor(), [this] {
      listener.close();
      sessions.close_all([this] { ioc.stop(); });
    });
  }
};

void Counters::count(int status) {
  int cls = status / 100;
  if (cls >= 1 && cls <= 5) by_class[static_cast<std::size_t>(cls - 1)].fetch_add(1, std::memory_order_relaxed);
}

void Durations::observe(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())), std::memory_order_relaxed);
}

Durations::Snapshot Durations::snapshot() const {
  Snapshot s;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    s.count += buckets_[i].load(std::memory_order_relaxed);
    if (i < s.at_most.size()) s.at_most[i] = s.count;
  }
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

Server::Server(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
Server::~Server() = default;

asio::io_context& Server::context() { return impl_->ioc; }
Counters& Server::counters() { return impl_->counters; }
unsigned short Server::port() const { return impl_->listener.port(); }
void Server::stop() { impl_->stop(); }

void Server::run(std::vector<Device> devices, Middleware middleware, Handler handler,
                 const std::function<void(unsigned short)>& on_listening) {
  impl_->middleware = std::move(middleware);
  impl_->handler = std::move(handler);
  std::vector<Device*> created;
  auto release_all = [&] {
    for (auto it = created.rbegin(); it != created.rend(); ++it)
      if ((*it)->release) (*it)->release();
    created.clear();
  };
  try {
    for (auto& d : devices) {
      if (d.create) d.create(*this);
      created.push_back(&d);
    }
    impl_->listener.listen();
  } catch (...) {
    release_all();
    throw;
  }
  if (on_listening) on_listening(impl_->listener.port());
  asio::co_spawn(impl_->listener.executor(), impl_->listener.accept_loop(), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < impl_->thread_count(); ++i) workers.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : workers) t.join();
  release_all();
}

}  // namespace http

