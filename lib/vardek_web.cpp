#include "lib/vardek_web.hpp"

#include "platform/base/quote.hpp"

namespace vardek_web {

namespace {

std::optional<url::Method> route_method(http::Method m) {
  switch (m) {
    case http::Method::Get: return url::Method::Get;
    case http::Method::Post: return url::Method::Post;
    default: return std::nullopt;
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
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
  std::string target = html_escape(req.target);
  return http::text_response(404,
                             "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"/><title>Page not found</title>"
                             "</head><body><h1>This page does not exist</h1><p>You requested the page " +
                                 target + "</p></body></html>",
                             "text/html; charset=utf-8");
}

http::Response robots() { return http::text_response(200, std::string(url::robots_txt)); }

Routes routes(const ServerSettings&) {
  Routes table;
  table.push_back({url::robots, [](http::Request&, const url::Target&, const url::Captures&)
                                    -> http::awaitable<http::Response> { co_return robots(); }});
  return table;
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
