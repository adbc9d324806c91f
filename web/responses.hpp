#pragma once
// The answers every handler shares: pages, JSON, the not-found page and the
// answer to a failed model operation.
#include <nlohmann/json.hpp>

#include <type_traits>

#include "model/error.hpp"
#include "platform/html/html.hpp"
#include "platform/http/http.hpp"
#include "web/negotiation.hpp"

namespace vardek_web {

inline constexpr std::string_view text_html = "text/html; charset=utf-8";

http::Response html_response(int status, const html::Node& page);
// Invalid UTF-8 (names come from uploads) becomes U+FFFD rather than failing
// the request.
http::Response json_response(const nlohmann::ordered_json& value);

// The JSON view when the client accepts JSON, else the page view.
template <typename Json, typename Page>
http::Response negotiate(const http::Request& req, Json&& json_view, Page&& page_view) {
  if (is_accept_json(req)) return json_response(json_view());
  return html_response(200, page_view());
}

// The 404 page for requests that no route takes and for what is not found;
// for a JSON request the JSON error below.
http::Response not_found(const http::Request& req);
// A failure told to a client that asked for JSON: {"status": 404, "error":
// "Not Found", "message": "…"}.
http::Response json_error(int status, std::string_view message);
// An error answer made for people (text or a page) retold as JSON with the
// same status and fields: a text's message is its text, a page's the
// status's reason. The middleware applies it to every JSON request.
http::Response as_json_error(http::Response res);
http::Response robots();
// 400 with "Bad request: <why>" as text.
http::Response bad_request(std::string_view why);

// The answer to a failed model operation: the 404 page for NotFound, 507
// for NoSpace; any other error is logged at warning level and answered 500.
http::Response model_error_response(const http::Request& req, const model::Error& error);

// The continuation's answer for the value of a model operation, or the
// answer to its error.
template <typename T, typename K>
http::Response or_model_error(const http::Request& req, const model::Result<T>& result, K&& continuation) {
  if (!result) return model_error_response(req, result.error());
  if constexpr (std::is_void_v<T>) return continuation();
  else return continuation(*result);
}

}  // namespace vardek_web
