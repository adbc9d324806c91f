#pragma once
// The pages and JSON answers of the browsing routes, kept while the database
// is unchanged. Before a request is answered from the cache, a connection of
// the cache's own, which never writes, reads SQLite's data version: it moves
// with every commit of any other connection, the server's uploads and other
// processes alike (vardek-db job-remove, vacuum, user and access changes),
// and an answer computed under another version is computed again. The
// version is read again only after a write to a database file (an inotify
// watch) or a second after the last reading. Every
// page answer, cached or not, carries a strong entity tag and
// "cache-control: no-cache", is revalidated to 304, and goes out
// gzip-compressed to clients that take it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/error.hpp"
#include "platform/base/ptime.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/cache.hpp"
#include "platform/http/http.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "web/settings.hpp"

namespace vardek_web {

// One computation of a page that other requests for it may wait on: after a
// change, the first miss of an entry computes it and the misses that arrive
// meanwhile take its answer instead of computing the same page again.
class Flight {
 public:
  explicit Flight(std::uint64_t generation) : generation_(generation) {}
  std::uint64_t generation() const { return generation_; }

  // The computed entry, or none when the first request's answer was not kept
  // (an error, a redirect): then each waiter computes its own.
  http::awaitable<std::optional<http::ResponseCache::Entry>> wait();
  // Wakes every waiter, on its own executor; later waiters get the same.
  void land(std::optional<http::ResponseCache::Entry> entry);

 private:
  const std::uint64_t generation_;
  std::mutex mutex_;
  bool landed_ = false;
  std::optional<http::ResponseCache::Entry> entry_;
  std::vector<std::move_only_function<void()>> waiters_;
};

class PageCache {
 public:
  static constexpr std::uint64_t default_size = 64u << 20;

  explicit PageCache(std::uint64_t capacity_bytes) : responses_(capacity_bytes) {}

  // The database's data version, read through the cache's own connection to
  // the database of `datadir` (opened on first use). An answer stamped with
  // the version read before computing it is never served after a commit.
  model::Result<std::uint64_t> generation(const std::string& datadir);
  // The same without ever waiting, for threads that serve sockets: none
  // while another thread reads it, a writer holds the file, or the
  // connection is not open yet.
  std::optional<model::Result<std::uint64_t>> generation_if_free();

  http::ResponseCache& responses() { return responses_; }

  // The flight computing `key` for `generation`, and whether the caller
  // leads it (computes the entry, then lands the flight with `land`) or is
  // to wait on it.
  struct Boarding {
    std::shared_ptr<Flight> flight;
    bool leads = false;
  };
  Boarding board(const std::string& key, std::uint64_t generation);
  void land(const std::string& key, const std::shared_ptr<Flight>& flight,
            std::optional<http::ResponseCache::Entry> entry);

 private:
  // The version last read, kept while no database file was written since
  // (writes_) and for at most a second: the watch cannot see writes through
  // a memory map, which SQLite builds can be made to use. Reading the
  // version takes SQLite's locks, several system calls per request.
  std::optional<model::Result<std::uint64_t>> version_locked(bool wait);

  std::mutex mutex_;  // the connection serves one thread at a time
  std::unique_ptr<sqlite::Connection> watch_;
  files::WriteWatch writes_;
  std::optional<std::uint64_t> known_;
  std::chrono::steady_clock::time_point known_at_;
  http::ResponseCache responses_;
  std::mutex flights_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

// What a page handler computed: its answer and, for the front page, the
// moment it stops being true as time passes.
struct Computed {
  http::Response response;
  std::optional<base::Ptime> expires;
};
using Compute = std::function<http::awaitable<Computed>()>;

// The entry of a request: its negotiated form and its target as sent.
std::string page_key(const http::Request& req);

// The answer to a GET of a page or its JSON: from settings.pages while the
// database is unchanged, otherwise from `compute`; only 200 answers are
// kept. Without a cache every request computes, with the same headers.
http::awaitable<http::Response> cached_page(const ServerSettings& settings, http::Request& req,
                                            const Compute& compute);

}  // namespace vardek_web
