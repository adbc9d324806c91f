#pragma once
// The web server's route table, its handlers and the settings every handler
// receives.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "url/dispatch.hpp"
#include "url/url.hpp"

namespace vardek_web {

// A request borrows a connection inside one blocking call, so the pool
// never needs more connections than the blocking pool has threads.
inline constexpr std::size_t pool_size = http::blocking_threads;

struct ServerSettings {
  std::shared_ptr<sqlite::Pool> pool;  // owns the database connections
  std::string database_uri;
  std::string datadir;
  std::string configdir;
  std::int64_t expired_jobs;
};

// Creates the server's log sources ("vardek-web", "vardek-web.model",
// "vardek-web.url") so that --logging-levels can name them.
void register_log_sources();
logging::Source& log_source();  // "vardek-web"

// What a route runs: the request, its prepared target and the typed
// captures of its pattern in order.
using RouteHandler =
    std::function<http::awaitable<http::Response>(http::Request&, const url::Target&, const url::Captures&)>;
using Routes = std::vector<url::Entry<RouteHandler>>;

Routes routes(const ServerSettings& settings);

// The 404 page for requests that no route takes.
http::Response not_found_handler(const http::Request& req);
http::Response robots();

// Dispatches every request over routes(settings), falling back to
// not_found_handler.
http::Handler handler(const ServerSettings& settings);

}  // namespace vardek_web
