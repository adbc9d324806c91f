#include "web/page_cache.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "db/vardek_db.hpp"
#include "model/read.hpp"
#include "platform/http/gzip.hpp"
#include "web/negotiation.hpp"
#include "web/responses.hpp"

namespace vardek_web {

namespace asio = boost::asio;

namespace {

// The gzip form of the page when the client takes it and the page has one.
std::shared_ptr<const std::string> gzip_for(const http::Request& req, const http::Representation& page) {
  if (!http::has_gzip_form(page) || !http::accepts_gzip(req)) return nullptr;
  return std::make_shared<const std::string>(http::gzip(page.body));
}

// A cache hit, or the generation to stamp the answer about to be computed.
struct Lookup {
  std::uint64_t generation = 0;
  std::optional<http::ResponseCache::Entry> hit;
};

}  // namespace

http::awaitable<std::optional<http::ResponseCache::Entry>> Flight::wait() {
  using Entry = std::optional<http::ResponseCache::Entry>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Entry)>(
      [this](auto handler) {
        const auto executor = asio::get_associated_executor(handler);
        auto resume = [handler = std::move(handler), executor](Entry entry) mutable {
          asio::post(executor, [handler = std::move(handler), entry = std::move(entry)]() mutable {
            std::move(handler)(std::move(entry));
          });
        };
        std::unique_lock lock(mutex_);
        if (landed_) {
          Entry entry = entry_;
          lock.unlock();
          resume(std::move(entry));
          return;
        }
        waiters_.emplace_back([this, resume = std::move(resume)]() mutable { resume(entry_); });
      },
      asio::use_awaitable);
}

void Flight::land(std::optional<http::ResponseCache::Entry> entry) {
  std::vector<std::move_only_function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    landed_ = true;
    entry_ = std::move(entry);
    waiters.swap(waiters_);
  }
  // entry_ no longer changes: the waiters copy it without the lock.
  for (auto& resume : waiters) resume();
}

PageCache::Boarding PageCache::board(const std::string& key, std::uint64_t generation) {
  std::lock_guard lock(flights_mutex_);
  auto& flight = flights_[key];
  if (flight && flight->generation() == generation) return {flight, false};
  // None, or one computing an older version of the page: a new flight
  // replaces it in the table (its own waiters still get its answer).
  flight = std::make_shared<Flight>(generation);
  return {flight, true};
}

void PageCache::land(const std::string& key, const std::shared_ptr<Flight>& flight,
                     std::optional<http::ResponseCache::Entry> entry) {
  {
    std::lock_guard lock(flights_mutex_);
    if (auto found = flights_.find(key); found != flights_.end() && found->second == flight) flights_.erase(found);
  }
  flight->land(std::move(entry));
}

model::Result<std::uint64_t> PageCache::generation(const std::string& datadir) {
  std::lock_guard lock(mutex_);
  if (!watch_) {
    watch_ = VK_TRY(sqlite::Connection::open(vardek_db::database_path(datadir), false));
    writes_ = files::WriteWatch::open(datadir, std::string(vardek_db::database_file));
  }
  return *version_locked(true);
}

std::optional<model::Result<std::uint64_t>> PageCache::generation_if_free() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock || !watch_) return std::nullopt;
  return version_locked(false);
}

std::optional<model::Result<std::uint64_t>> PageCache::version_locked(bool wait) {
  constexpr auto trusted_for = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  // The events go first: a write after them is seen by the next question.
  const bool written = writes_.written_since_last();
  if (known_ && !written && now - known_at_ < trusted_for) return *known_;
  known_.reset();
  std::optional<std::int64_t> version;
  if (wait) {
    version = VK_TRY(model::data_version(*watch_));
  } else {
    version = VK_TRY(model::data_version_if_free(*watch_));
    if (!version) return std::nullopt;
  }
  known_ = static_cast<std::uint64_t>(*version);
  known_at_ = now;
  return *known_;
}

std::string page_key(const http::Request& req) { return (is_accept_json(req) ? "json " : "html ") + req.target; }

namespace {

// The answer computed for this request alone: nothing kept.
http::awaitable<http::Response> uncached(const http::Request& req, const Compute& compute) {
  Computed computed = co_await compute();
  if (computed.response.status != 200 || !std::holds_alternative<std::string>(computed.response.body))
    co_return std::move(computed.response);
  co_return co_await http::blocking([&] {
    auto page = http::represent(std::move(computed.response));
    const auto gzipped = gzip_for(req, page);
    return http::answer(req, std::move(page), gzipped);
  });
}

// The answer from a kept entry. The gzip form is made once, by the first
// client that takes it.
http::awaitable<http::Response> from_entry(PageCache& cache, const http::Request& req, const std::string& key,
                                           http::ResponseCache::Entry entry) {
  if (!entry.gzipped && http::has_gzip_form(*entry.page) && http::accepts_gzip(req))
    co_await http::blocking([&] {
      entry.gzipped = gzip_for(req, *entry.page);
      cache.responses().add_gzip(key, entry.page.get(), entry.gzipped);
    });
  co_return http::answer(req, std::move(entry.page), std::move(entry.gzipped));
}

// Lands the flight with nothing when its leader ends without an entry (an
// answer not kept, an error thrown, the connection's coroutine destroyed).
struct Landing {
  PageCache& cache;
  const std::string& key;
  std::shared_ptr<Flight> flight;
  void operator()(std::optional<http::ResponseCache::Entry> entry) {
    if (flight) cache.land(key, std::exchange(flight, nullptr), std::move(entry));
  }
  ~Landing() { (*this)(std::nullopt); }
};

}  // namespace

http::awaitable<http::Response> cached_page(const ServerSettings& settings, http::Request& req,
                                            const Compute& compute) {
  PageCache* cache = settings.pages.get();
  if (!cache) co_return co_await uncached(req, compute);

  const std::string key = page_key(req);
  // A hit costs no trip to the blocking pool when the version can be read
  // at once, as it nearly always can.
  Lookup looked;
  if (auto quick = cache->generation_if_free()) {
    if (!*quick) co_return model_error_response(req, quick->error());
    looked = {**quick, cache->responses().find(key, **quick, settings.clock())};
  } else {
    auto slow = co_await http::blocking([&]() -> model::Result<Lookup> {
      auto generation = VK_TRY(cache->generation(settings.datadir));
      return Lookup{generation, cache->responses().find(key, generation, settings.clock())};
    });
    if (!slow) co_return model_error_response(req, slow.error());
    looked = std::move(*slow);
  }
  if (looked.hit) co_return co_await from_entry(*cache, req, key, std::move(*looked.hit));

  auto boarding = cache->board(key, looked.generation);
  if (!boarding.leads) {
    if (auto entry = co_await boarding.flight->wait()) co_return co_await from_entry(*cache, req, key, std::move(*entry));
    co_return co_await uncached(req, compute);
  }
  Landing landing{*cache, key, std::move(boarding.flight)};
  Computed computed = co_await compute();
  if (computed.response.status != 200 || !std::holds_alternative<std::string>(computed.response.body))
    co_return std::move(computed.response);
  http::ResponseCache::Entry entry = co_await http::blocking([&] {
    http::ResponseCache::Entry entry{
        .page = std::make_shared<const http::Representation>(http::represent(std::move(computed.response))),
        .generation = looked.generation,
        .expires = computed.expires};
    entry.gzipped = gzip_for(req, *entry.page);
    cache->responses().put(key, entry);
    return entry;
  });
  landing(entry);
  co_return http::answer(req, std::move(entry.page), std::move(entry.gzipped));
}

}  // namespace vardek_web
