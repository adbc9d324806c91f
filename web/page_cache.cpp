#include "web/page_cache.hpp"

#include <memory>
#include <utility>

#include "db/vardek_db.hpp"
#include "model/read.hpp"
#include "platform/http/gzip.hpp"
#include "web/negotiation.hpp"
#include "web/responses.hpp"

namespace vardek_web {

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

model::Result<std::uint64_t> PageCache::generation(const std::string& datadir) {
  std::lock_guard lock(mutex_);
  if (!watch_) watch_ = VK_TRY(sqlite::Connection::open(vardek_db::database_path(datadir), false));
  return static_cast<std::uint64_t>(VK_TRY(model::data_version(*watch_)));
}

std::optional<model::Result<std::uint64_t>> PageCache::generation_if_free() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock || !watch_) return std::nullopt;
  auto version = model::data_version_if_free(*watch_);
  if (!version) return std::unexpected(std::move(version.error()));
  if (!*version) return std::nullopt;
  return static_cast<std::uint64_t>(**version);
}

std::string page_key(const http::Request& req) { return (is_accept_json(req) ? "json " : "html ") + req.target; }

http::awaitable<http::Response> cached_page(const ServerSettings& settings, http::Request& req,
                                            const Compute& compute) {
  PageCache* cache = settings.pages.get();
  if (!cache) {
    Computed computed = co_await compute();
    if (computed.response.status != 200 || !std::holds_alternative<std::string>(computed.response.body))
      co_return std::move(computed.response);
    co_return co_await http::blocking([&] {
      auto page = http::represent(std::move(computed.response));
      const auto gzipped = gzip_for(req, page);
      return http::answer(req, std::move(page), gzipped.get());
    });
  }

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
  if (auto& hit = looked.hit) {
    // The gzip form is made once, by the first client that takes it.
    if (!hit->gzipped && http::has_gzip_form(*hit->page) && http::accepts_gzip(req))
      co_await http::blocking([&] {
        hit->gzipped = gzip_for(req, *hit->page);
        cache->responses().add_gzip(key, hit->page.get(), hit->gzipped);
      });
    co_return http::answer(req, *hit->page, hit->gzipped.get());
  }

  Computed computed = co_await compute();
  if (computed.response.status != 200 || !std::holds_alternative<std::string>(computed.response.body))
    co_return std::move(computed.response);
  co_return co_await http::blocking([&] {
    http::ResponseCache::Entry entry{
        .page = std::make_shared<const http::Representation>(http::represent(std::move(computed.response))),
        .generation = looked.generation,
        .expires = computed.expires};
    entry.gzipped = gzip_for(req, *entry.page);
    cache->responses().put(key, entry);
    return http::answer(req, *entry.page, entry.gzipped.get());
  });
}

}  // namespace vardek_web
