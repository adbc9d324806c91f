/*
 * Builds the web server's route table and the request handler that dispatches over it. Each route
 * entry pairs a URL pattern with a lambda that pulls the pattern's typed captures out by position
 * and calls the page function with the shared `ServerSettings`. `handler` builds the table once;
 * for every request it prepares the target, matches it against the table by method and target, and
 * awaits the chosen entry's payload, or answers with the 404 page. Also here: log source setup,
 * the middleware and the mapping of model errors to responses.
 */
#include "lib/vardek_web.hpp"

#include "url/pct.hpp"

#include "assets/assets.hpp"
#include "lib/browse.hpp"
#include "lib/png_asset.hpp"
#include "lib/upload.hpp"
#include "lib/views.hpp"
#include "platform/base/quote.hpp"
#include "platform/html/html.hpp"
#include "url/pct.hpp"

namespace vardek_web {

namespace {

// Only GET and POST have a `url::Method`; any other HTTP method becomes no method, and that is
// what `dispatch` receives for it.
std::optional<url::Method> route_method(http::Method m) {
  switch (m) {
    case http::Method::Get: return url::Method::Get;
    case http::Method::Post: return url::Method::Post;
    default: return std::nullopt;
  }
}

}  // namespace

// Calling `log_source()` first creates the "vardek-web" source through its function-local static,
// before the model, url and default sources.
void register_log_sources() {
  log_source();
  logging::source("vardek-web.model", "Vardek-web model");
  url::log_source();
  logging::default_source();
}

// The static reference is initialised once, on first call, so every caller gets the same `Source`.
logging::Source& log_source() {
  static logging::Source& s = logging::source("vardek-web", "Vardek-web");
  return s;
}

// The page is rendered from the raw request target, is sent with status 404 and is labelled as
// UTF-8 HTML.
http::Response not_found_handler(const http::Request& req) {
  return http::text_response(404, html::document(views::page_not_found(req.target)), "text/html; charset=utf-8");
}

// Status 200 with the body copied from `url::robots_txt`; no content type is passed here.
http::Response robots() { return http::text_response(200, std::string(url::robots_txt)); }

// Every lambda captures `settings` by reference, so the table is only usable while the caller's
// settings live.
Routes routes(const ServerSettings& settings) {
  using url::Captures;
  using url::Target;
  // Capture i of the route, of the type its pattern declares.
  auto text = [](const Captures& c, std::size_t i) -> const std::string& { return std::get<std::string>(c.at(i)); };
  // `c.at` throws `std::out_of_range` for a missing index and `std::get` throws
  // `std::bad_variant_access` when the capture has another type.
  auto uuid = [](const Captures& c, std::size_t i) -> const base::Uuid& { return std::get<base::Uuid>(c.at(i)); };
  Routes table;
  // The root and `all_builds` routes share `builds`, differing only in its two boolean flags.
  table.push_back({url::root, [&settings](http::Request& req, const Target&, const Captures&) {
                     return builds(settings, req, true, false);
                   }});
  table.push_back({url::all_builds, [&settings](http::Request& req, const Target&, const Captures&) {
                     return builds(settings, req, false, true);
                   }});
  table.push_back({url::failed_builds, [&settings](http::Request& req, const Target& target, const Captures&) {
                     return failed_builds(settings, req, target);
                   }});
  table.push_back({url::job, [&settings, text](http::Request& req, const Target& target, const Captures& c) {
                     return job(settings, req, target, text(c, 0), false);
                   }});
  table.push_back({url::job_with_failed,
                   [&settings, text](http::Request& req, const Target& target, const Captures& c) {
                     return job(settings, req, target, text(c, 0), true);
                   }});
  table.push_back({url::redirect_latest,
                   [&settings, text](http::Request& req, const Target& target, const Captures& c) {
                     return redirect_latest(settings, req, target, text(c, 0), text(c, 1));
                   }});
  table.push_back({url::redirect_latest_empty,
                   [&settings, text](http::Request& req, const Target& target, const Captures& c) {
                     return redirect_latest(settings, req, target, text(c, 0), std::nullopt);
                   }});
  table.push_back({url::job_build, [&settings, text, uuid](http::Request& req, const Target&, const Captures& c) {
                     return job_build(settings, req, text(c, 0), uuid(c, 1));
                   }});
  // Capture 0 is matched by the pattern but not passed on; the build is found by its UUID in
  // capture 1.
  table.push_back({url::job_build_file,
                   [&settings, text, uuid](http::Request& req, const Target&, const Captures& c) {
                     return job_build_file(settings, req, uuid(c, 1), text(c, 2));
                   }});
  // Capture 2 is typed `url::ScriptOrConsole` by the pattern, so it is read with `std::get`
  // directly.
  table.push_back({url::job_build_static_file, [&settings, uuid](http::Request& req, const Target&, const Captures& c) {
                     return job_build_static_file(settings, req, uuid(c, 1), std::get<url::ScriptOrConsole>(c.at(2)));
                   }});
  table.push_back({url::job_build_viz, [&settings, uuid](http::Request& req, const Target&, const Captures& c) {
                     return job_build_viz(settings, req, uuid(c, 1), std::get<url::Viz>(c.at(2)));
                   }});
  table.push_back({url::exec, [&settings, uuid](http::Request& req, const Target&, const Captures& c) {
                     return exec(settings, req, uuid(c, 1));
                   }});
  table.push_back({url::redirect_main_binary,
                   [&settings, text, uuid](http::Request& req, const Target&, const Captures& c) {
                     return redirect_main_binary(settings, req, text(c, 0), uuid(c, 1));
                   }});
  table.push_back({url::compare_builds, [&settings, uuid](http::Request& req, const Target&, const Captures& c) {
                     return compare_builds(settings, req, uuid(c, 0), uuid(c, 1));
                   }});
  // Only the raw `data` of the `url::Bytes` capture reaches `hash`.
  table.push_back({url::hash, [&settings](http::Request& req, const Target&, const Captures& c) {
                     return hash(settings, req, std::get<url::Bytes>(c.at(0)).data);
                   }});
  // `robots()` is synchronous, so the lambda declares the awaitable return type itself and becomes
  // a coroutine through `co_return`.
  table.push_back({url::robots, [](http::Request&, const Target&, const Captures&)
                                    -> http::awaitable<http::Response> { co_return robots(); }});
  table.push_back({url::upload, [&settings](http::Request& req, const Target&, const Captures&) {
                     return upload(settings, req);
                   }});
  table.push_back({url::upload_binary,
                   [&settings, text](http::Request& req, const Target& target,
                                     const Captures& c) -> http::awaitable<http::Response> {
                     // Decoded like the pages decode job names, so that the
                     // job's own links reach what was uploaded here. The
                     // coroutine keeps the decoded texts alive while it runs.
                     const std::string job = url::pct::decode(text(c, 0), false);
                     const std::string platform = url::pct::decode(text(c, 1), false);
                     co_return co_await upload_binary(settings, req, target, job, platform);
                   }});
  // `png_asset` supplies the handler directly, built from the asset's etag and its bytes.
  table.push_back({url::img_tamsor_logo, png_asset(assets::etag::tamsor_logo(), assets::tamsor_logo())});
  table.push_back({url::img_tamsor_logo_black_writing,
                   png_asset(assets::etag::tamsor_logo_black_writing(), assets::tamsor_logo_black_writing())});
  return table;
}

// Delegates entirely to `auth_middleware`.
http::Middleware middleware(const ServerSettings& settings) { return auth_middleware(settings); }

// Joins the values in order: {"a", "b"} gives "a,b", and a single value comes back unchanged.
std::optional<std::string> fix_q(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  std::string joined = values.front();
  for (std::size_t i = 1; i < values.size(); ++i) joined += "," + values[i];
  return joined;
}

// A NotFound gets the 404 page and no log entry; every other error is logged with its `pp_error`
// text while the client only sees a fixed 500 body.
http::Response model_error_response(const http::Request& req, const model::ModelError& error) {
  if (std::holds_alternative<model::NotFound>(error)) return not_found_handler(req);
  logging::warn(log_source(), "Database error: {}", model::pp_error(error));
  return http::text_response(500, "Internal server error\n");
}

// The table lives in a `shared_ptr` to const, so every copy of the returned handler shares one
// read-only table.
http::Handler handler(const ServerSettings& settings) {
  auto table = std::make_shared<const Routes>(routes(settings));
  return [table](http::Request& req) -> http::awaitable<http::Response> {
    // The same prepared target is used for matching and is handed to the payload.
    url::Target target = url::prepare(req.target);
    auto selected = url::dispatch(route_method(req.method), target, *table);
    if (!selected) co_return not_found_handler(req);
    co_return co_await selected->entry->payload(req, target, selected->captures);
  };
}

}  // namespace vardek_web
