#include <boost/asio.hpp>

#include <functional>

#include "platform/http/http.hpp"

namespace http {

namespace {

// The pool of one execution context (a server's): made by the first offload
// from it, joined when the context shuts down. Services shut down before the
// context's scheduler, so every piece of work has posted its coroutine back
// and let go of the copy of its executor by then.
class BlockingPool final : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context) : service(context), pool_(blocking_threads) {}
  asio::thread_pool& pool() { return pool_; }

 private:
  void shutdown() override { pool_.join(); }

  asio::thread_pool pool_;
};

}  // namespace

awaitable<void> offload(std::function<void()> work) {
  const auto executor = co_await asio::this_coro::executor;
  asio::thread_pool& pool = asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context)).pool();
  // The initiation captures by reference only: g++ 12 builds a lambda that
  // is written inside a co_await expression with its by-value captures at
  // the wrong place, so a captured executor lost a strand reference.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&work, &pool](auto handler) {
        asio::post(pool, [&work, h = std::move(handler)]() mutable {
          work();
          // To the handler's associated executor: the coroutine's own. The
          // moved-from handler holds no frame and no executor.
          asio::post(std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace http
