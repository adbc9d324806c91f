// Misses of one page that arrive together: the first computes it, the
// others take its answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "web/page_cache.hpp"

namespace {

namespace asio = boost::asio;
using Entry = http::ResponseCache::Entry;

Entry entry_of(std::string body) {
  return Entry{.page = std::make_shared<const http::Representation>(http::Representation{.body = std::move(body)}),
               .generation = 7};
}

// Starts a request waiting on `flight`; what it got lands in `got`.
void wait_on(asio::io_context& io, std::shared_ptr<vardek_web::Flight> flight, std::vector<std::string>& got) {
  asio::co_spawn(
      io,
      [flight, &got]() -> http::awaitable<void> {
        auto entry = co_await flight->wait();
        got.push_back(entry ? entry->page->body : "(none)");
      },
      asio::detached);
}

TEST(PageFlights, OneComputationPerPageAndVersion) {
  vardek_web::PageCache cache(1 << 20);
  const auto first = cache.board("html /", 7);
  const auto again = cache.board("html /", 7);
  EXPECT_TRUE(first.leads);
  EXPECT_FALSE(again.leads);
  EXPECT_EQ(again.flight, first.flight);
  // Another page, and the same page after a change, compute on their own.
  EXPECT_TRUE(cache.board("html /job/a", 7).leads);
  const auto newer = cache.board("html /", 8);
  EXPECT_TRUE(newer.leads);
  EXPECT_NE(newer.flight, first.flight);

  asio::io_context io;
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) wait_on(io, first.flight, got);
  io.poll();  // the three wait
  EXPECT_TRUE(got.empty());
  cache.land("html /", first.flight, entry_of("the page"));
  wait_on(io, first.flight, got);  // arrives after the landing
  io.run();
  EXPECT_EQ(got, std::vector<std::string>(4, "the page"));

  // The newer flight's leader kept nothing: its waiters compute their own,
  // and the next miss leads a new flight.
  io.restart();
  got.clear();
  wait_on(io, newer.flight, got);
  io.poll();
  cache.land("html /", newer.flight, std::nullopt);
  io.run();
  EXPECT_EQ(got, std::vector<std::string>{"(none)"});
  EXPECT_TRUE(cache.board("html /", 8).leads);
}

}  // namespace
