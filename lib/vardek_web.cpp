#include "lib/vardek_web.hpp"

#include "assets/assets.hpp"
#include "lib/png_asset.hpp"
#include "lib/upload.hpp"
#include "lib/views.hpp"
#include "platform/base/quote.hpp"
#include "platform/html/html.hpp"

namespace vardek_web {

namespace {

std::optional<url::Method> route_method(http::Method m) {
  switch (m) {
    case http::Method::Get: return url::Method::Get;
    case http::Method::Post: return url::Method::Post;
    default: return std::nullopt;
  }
}

}  // namespace

void register_log_sources() {
  log_source();
  logging::source("vardek-web.model", "Vardek-web model");
  url::log_source();
  logging::default_source();
}

logging::Source& log_source() {
  static logging::Source& s = logging::source("vardek-web", "Vardek-web");
  return s;
}

http::Response not_found_handler(const http::Request& req) {
  return http::text_response(404, html::document(views::page_not_found(req.target)), "text/html; charset=utf-8");
}

http::Response robots() { return http::text_response(200, std::string(url::robots_txt)); }

Routes routes(const ServerSettings& settings) {
  Routes table;
  table.push_back({url::robots, [](http::Request&, const url::Target&, const url::Captures&)
                                    -> http::awaitable<http::Response> { co_return robots(); }});
  table.push_back({url::img_tamsor_logo, png_asset(assets::etag::tamsor_logo(), assets::tamsor_logo())});
  table.push_back({url::img_tamsor_logo_black_writing,
                   png_asset(assets::etag::tamsor_logo_black_writing(), assets::tamsor_logo_black_writing())});
  table.push_back({url::upload, [&settings](http::Request& req, const url::Target&, const url::Captures&) {
                     return upload(settings, req);
                   }});
  table.push_back({url::upload_binary,
                   [&settings](http::Request& req, const url::Target& target, const url::Captures& captures) {
                     return upload_binary(settings, req, target, std::get<std::string>(captures.at(0)),
                                          std::get<std::string>(captures.at(1)));
                   }});
  return table;
}

http::Middleware middleware(const ServerSettings& settings) { return auth_middleware(settings); }

std::optional<std::string> fix_q(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  std::string joined = values.front();
  for (std::size_t i = 1; i < values.size(); ++i) joined += "," + values[i];
  return joined;
}

http::Response model_error_response(const http::Request& req, const model::ModelError& error) {
  if (std::holds_alternative<model::NotFound>(error)) return not_found_handler(req);
  logging::warn(log_source(), "Database error: {}", model::pp_error(error));
  return http::text_response(500, "Internal server error\n");
}

http::Handler handler(const ServerSettings& settings) {
  auto table = std::make_shared<const Routes>(routes(settings));
  return [table](http::Request& req) -> http::awaitable<http::Response> {
    url::Target target = url::prepare(req.target);
    auto selected = url::dispatch(route_method(req.method), target, *table);
    if (!selected) co_return not_found_handler(req);
    co_return co_await selected->entry->payload(req, target, selected->captures);
  };
}

}  // namespace vardek_web
