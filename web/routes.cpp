/*
 * Builds the route table that maps each URL pattern to a handler, and the handler and middleware
 * that serve from it. Each entry wraps a browse, upload or asset function in a closure that reads
 * its typed captures by name through Args; routes that need a user first await authenticate.
 * handler builds the table once, prepares each target, dispatches on the method with HEAD as GET,
 * and falls back to not_found. The middleware then retells error answers to JSON clients as JSON
 * and adds the security headers.
 */
#include "web/routes.hpp"

#include <memory>
#include <optional>
#include <string>

#include "assets/assets.hpp"
#include "url/pct.hpp"
#include "web/basic_auth.hpp"
#include "web/browse.hpp"
#include "web/file_response.hpp"
#include "web/metrics.hpp"
#include "web/responses.hpp"
#include "web/security_headers.hpp"
#include "web/statements.hpp"
#include "web/upload.hpp"

namespace vardek_web {

namespace {

// Maps the server's method to the one routes are declared with; any method other than GET, HEAD or
// POST yields none and is dispatched as such.
std::optional<url::Method> route_method(http::Method m) {
  switch (m) {
    // A HEAD is answered as the GET would be, without the body (the
    // server leaves it out).
    case http::Method::Get:
    case http::Method::Head: return url::Method::Get;
    case http::Method::Post: return url::Method::Post;
    default: return std::nullopt;
  }
}

// The captures of one route, read by the names its pattern gives them.
struct Args {
  const url::Route& route;
  const url::Captures& values;

  template <typename T>
  const T& get(std::string_view name) const {
    // capture_index finds the position of the named capture in the route's pattern; the capture
    // there must hold a T, or std::get throws.
    return std::get<T>(values.at(url::capture_index(route, name)));
  }
  const std::string& text(std::string_view name) const { return get<std::string>(name); }
  const base::Uuid& uuid(std::string_view name) const { return get<base::Uuid>(name); }
};

// Adds a route whose handler reads its captures by name. The declarations
// are constants, so the reference to `route` stays valid.
template <typename F>
void add(Routes& table, const url::Route& route, F run) {
  // The closure holds `route` by reference and `run` by copy, and hands the handler an Args view
  // over the captures of this request only.
  table.push_back({route, [&route, run](http::Request& req, const url::Target& target, const url::Captures& c) {
                     return run(req, target, Args{route, c});
                   }});
}

// Adds a route that needs a user: the credentials are verified before the
// handler runs, which reads the user with authenticated(req).
template <typename F>
void add_with_user(Routes& table, const url::Route& route, const ServerSettings& settings, F run) {
  add(table, route,
      [&settings, run](http::Request& req, const url::Target& target, Args a) -> http::awaitable<http::Response> {
        // Credentials are checked before the handler; on failure the response held in the error is
        // returned and the handler never runs.
        auto user = co_await authenticate(settings, req);
        if (!user) co_return std::move(user.error());
        co_return co_await run(req, target, a);
      });
}

}  // namespace

void register_log_sources() {
  log_source();
  model::log_source();
  url::log_source();
  logging::default_source();
}

// The server's source is the one model::server_log_source defines, so the server and the model log
// through it.
logging::Source& log_source() { return model::server_log_source(); }

RouteHandler png_asset(std::string_view digest, std::string_view image) {
  // The entity tag is computed once, when the route is built, and each request reuses it; the
  // captured image view must stay valid as long as the handler.
  return [etag = png_etag(digest), image](http::Request& req, const url::Target&,
                                          const url::Captures&) -> http::awaitable<http::Response> {
    co_return png_response(req, etag, image);
  };
}

Routes routes(const ServerSettings& settings) {
  using Req = http::Request;
  using Target = url::Target;
  const ServerSettings& s = settings;
  Routes table;
  // The root hides builds through model::Expiry::Filter, while all_builds runs the same handler
  // with ShowAll.
  add(table, url::root, [&s](Req& req, const Target&, Args) { return builds(s, req, model::Expiry::Filter); });
  add(table, url::all_builds, [&s](Req& req, const Target&, Args) { return builds(s, req, model::Expiry::ShowAll); });
  add(table, url::failed_builds, [&s](Req& req, const Target& t, Args) { return failed_builds(s, req, t); });
  add(table, url::job, [&s](Req& req, const Target& t, Args a) {
    return job(s, req, t, a.text("job"), model::JobBuilds::WithMainBinary);
  });
  add(table, url::job_with_failed, [&s](Req& req, const Target& t, Args a) {
    return job(s, req, t, a.text("job"), model::JobBuilds::WithFailed);
  });
  add(table, url::redirect_latest,
      [&s](Req& req, const Target& t, Args a) { return redirect_latest(s, req, t, a.text("job"), a.text("rest")); });
  add(table, url::redirect_latest_empty,
      [&s](Req& req, const Target& t, Args a) { return redirect_latest(s, req, t, a.text("job"), std::nullopt); });
  add(table, url::job_build,
      [&s](Req& req, const Target&, Args a) { return job_build(s, req, a.text("job"), a.uuid("build")); });
  add(table, url::job_build_file, [&s](Req& req, const Target&, Args a) {
    return job_build_file(s, req, a.text("job"), a.uuid("build"), a.text("filepath"));
  });
  add(table, url::job_build_static_file, [&s](Req& req, const Target&, Args a) {
    return job_build_static_file(s, req, a.text("job"), a.uuid("build"),
                                 a.get<url::ScriptOrConsole>("script_or_console"));
  });
  add(table, url::job_build_viz, [&s](Req& req, const Target&, Args a) {
    return job_build_viz(s, req, a.text("job"), a.uuid("build"), a.get<url::Viz>("viz"));
  });
  add(table, url::exec,
      [&s](Req& req, const Target&, Args a) { return exec(s, req, a.text("job"), a.uuid("build")); });
  add(table, url::attestation,
      [&s](Req& req, const Target&, Args a) { return attestation(s, req, a.text("job"), a.uuid("build")); });
  add(table, url::attestations,
      [&s](Req& req, const Target&, Args a) { return attestations(s, req, a.text("job"), a.uuid("build")); });
  // Posting an attestation and the two uploads are the only routes registered with add_with_user,
  // so only they ask for credentials.
  add_with_user(table, url::post_attestation, s,
                [&s](Req& req, const Target&, Args a) { return post_attestation(s, req, a.text("job"), a.uuid("build")); });
  add(table, url::attestations_by_digest, [&s](Req& req, const Target&, Args a) {
    return attestations_by_digest(s, req, a.get<url::Bytes>("sha256").data);
  });
  add(table, url::keys, [&s](Req& req, const Target&, Args) { return keys(s, req); });
  add(table, url::redirect_main_binary,
      [&s](Req& req, const Target&, Args a) { return redirect_main_binary(s, req, a.text("job"), a.uuid("build")); });
  add(table, url::compare_builds,
      [&s](Req& req, const Target&, Args a) { return compare_builds(s, req, a.uuid("left"), a.uuid("right")); });
  add(table, url::compare_diffoscope, [&s](Req& req, const Target& t, Args a) {
    return diffoscope_report(s, req, t, a.uuid("left"), a.uuid("right"));
  });
  add(table, url::hash,
      [&s](Req& req, const Target&, Args a) { return hash(s, req, a.get<url::Bytes>("sha256").data); });
  add(table, url::feed, [&s](Req& req, const Target&, Args) { return builds_feed(s, req); });
  add(table, url::job_feed, [&s](Req& req, const Target& t, Args a) { return job_feed(s, req, t, a.text("job")); });
  add(table, url::failed_builds_feed,
      [&s](Req& req, const Target& t, Args) { return failed_builds_feed(s, req, t); });
  add(table, url::openapi,
      [](Req& req, const Target&, Args) -> http::awaitable<http::Response> { co_return openapi(req); });
  add(table, url::robots,
      [](Req&, const Target&, Args) -> http::awaitable<http::Response> { co_return robots(); });
  // Registered only when counters are given; without them the path matches no route and gets
  // not_found's 404.
  if (s.metrics)
    add(table, url::metrics, [&s](Req&, const Target&, Args) { return metrics::prometheus_page(*s.metrics); });
  add_with_user(table, url::upload, s, [&s](Req& req, const Target&, Args) { return upload(s, req); });
  add_with_user(table, url::upload_binary, s, [&s](Req& req, const Target& t, Args a) -> http::awaitable<http::Response> {
    // Decoded like the pages decode job names, so that the job's own links
    // reach what was uploaded here. The coroutine keeps the decoded texts
    // alive while it runs.
    const std::string job = url::pct::decode(a.text("job"), false);
    const std::string platform = url::pct::decode(a.text("platform"), false);
    co_return co_await upload_binary(s, req, t, job, platform);
  });
  // The logo is captured by reference into the settings, so the settings must outlive the table,
  // as the header requires of every handler.
  if (s.site && s.site->logo)
    add(table, url::img_site_logo,
        [&logo = *s.site->logo](Req& req, const Target&, Args) -> http::awaitable<http::Response> {
          co_return image_response(req, logo.etag, logo.image, logo.content_type);
        });
  // The built-in images read no captures, so they go into the table directly without add.
  table.push_back({url::img_tamsor_logo, png_asset(assets::digest::tamsor_logo(), assets::tamsor_logo())});
  table.push_back({url::img_tamsor_logo_black_writing,
                   png_asset(assets::digest::tamsor_logo_black_writing(), assets::tamsor_logo_black_writing())});
  return table;
}

http::Middleware middleware(const ServerSettings&) {
  return [](http::Request& req, const http::Handler& next) -> http::awaitable<http::Response> {
    http::Response res = co_await next(req);
    // Only answers with status 400 or above are retold as JSON, and only for requests that accept
    // JSON.
    if (res.status >= 400 && is_accept_json(req)) res = as_json_error(std::move(res));
    // Headers are added after the JSON rewrite, so the content type checked is the final one: a
    // JSON error gets nosniff but no page policy.
    add_security_headers(res);
    co_return res;
  };
}

http::Handler handler(const ServerSettings& settings) {
  // The table is built once and shared by every copy of the returned handler.
  auto table = std::make_shared<const Routes>(routes(settings));
  return [table](http::Request& req) -> http::awaitable<http::Response> {
    // The target is prepared once, and the same Target goes both to dispatch and to the chosen
    // handler.
    url::Target target = url::prepare(req.target);
    auto selected = url::dispatch(route_method(req.method), target, *table);
    if (!selected) co_return not_found(req);
    // The captures come from the selected match, typed as the route's pattern declares them.
    co_return co_await selected->entry->payload(req, target, selected->captures);
  };
}

}  // namespace vardek_web
