#pragma once
// The web server's route table, its handlers and the settings every handler
// receives.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/model.hpp"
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

// The handlers keep a reference to `settings`, which must outlive them; its
// pool is read per request, so it may be opened after the table is built.
Routes routes(const ServerSettings& settings);

// The 404 page for requests that no route takes.
http::Response not_found_handler(const http::Request& req);
http::Response robots();

// Dispatches every request over routes(settings), falling back to
// not_found_handler.
http::Handler handler(const ServerSettings& settings);

// The server's middleware: "Basic auth" (lib/upload.hpp).
http::Middleware middleware(const ServerSettings& settings);

// A query parameter's values joined by ","; none when it is absent.
std::optional<std::string> fix_q(const std::vector<std::string>& values);

// The answer to a failed model operation: the 404 page for NotFound; any
// other error is logged at warning level and answered 500.
http::Response model_error_response(const http::Request& req, const model::ModelError& error);

// The continuation's answer for the value of a model operation, or the
// answer to its error.
template <typename T, typename K>
http::Response or_model_error(const http::Request& req, const model::Result<T>& result, K&& continuation) {
  if (!result) return model_error_response(req, result.error());
  if constexpr (std::is_void_v<T>) return continuation();
  else return continuation(*result);
}

}  // namespace vardek_web
