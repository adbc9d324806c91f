/*
 * Builds the answers every handler shares: HTML pages, compact JSON bodies, JSON errors carrying
 * status and reason, and the text answers for bad requests, robots.txt and model failures.
 * not_found picks the JSON or page form by is_accept_json, and model_error_response reuses it for
 * NotFound. as_json_error rewrites an error answer into the JSON error shape and keeps its status,
 * its other headers and omit_body.
 */
#include "web/responses.hpp"

#include "url/url.hpp"
#include "views/layout.hpp"
#include "web/settings.hpp"

namespace vardek_web {

http::Response html_response(int status, const html::Node& page) {
  return http::text_response(status, html::document(page), std::string(text_html));
}

http::Response json_response(const nlohmann::ordered_json& value) {
  // An indent of -1 gives single-line output, and ensure_ascii false keeps non-ASCII text as
  // UTF-8.
  return http::text_response(200, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                             "application/json");
}

http::Response not_found(const http::Request& req) {
  if (is_accept_json(req)) return json_error(404, "This page does not exist: " + req.target);
  return html_response(404, views::page_not_found(req.target));
}

http::Response json_error(int status, std::string_view message) {
  nlohmann::ordered_json value{{"status", status}, {"error", http::reason(status)}, {"message", message}};
  http::Response res = json_response(value);
  // json_response always answers 200, so the status is set afterwards.
  res.status = status;
  return res;
}

namespace {

std::string_view content_type(const http::Response& res) {
  for (const auto& [name, value] : res.headers)
    if (name == "content-type") return value;
  return {};
}

}  // namespace

http::Response as_json_error(http::Response res) {
  const std::string_view type = content_type(res);
  if (type.starts_with("application/json")) return res;
  std::string message(http::reason(res.status));
  if (type.starts_with("text/plain")) {
    // A text body becomes the message with its trailing newlines cut, so "Bad request: x" followed
    // by a newline yields "Bad request: x".
    message = std::string(http::buffered_bytes(res));
    while (!message.empty() && message.back() == '\n') message.pop_back();
  }
  http::Response json = json_error(res.status, message);
  // Every other header is carried over; content-type is skipped so that the JSON type stays.
  for (auto& [name, value] : res.headers)
    if (name != "content-type") json.set(std::move(name), std::move(value));
  json.omit_body = res.omit_body;
  return json;
}

http::Response bad_request(std::string_view why) {
  return http::text_response(400, "Bad request: " + std::string(why) + "\n");
}

http::Response robots() { return http::text_response(200, std::string(url::robots_txt)); }

http::Response model_error_response(const http::Request& req, const model::Error& error) {
  if (std::holds_alternative<model::NotFound>(error)) return not_found(req);
  if (std::holds_alternative<model::NoSpace>(error)) {
    logging::warn(log_source(), "Out of space: {}", model::describe(error));
    return http::text_response(507, "Insufficient storage\n");
  }
  logging::warn(log_source(), "Database error: {}", model::describe(error));
  return http::text_response(500, "Internal server error\n");
}

}  // namespace vardek_web
