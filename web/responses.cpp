#include "web/responses.hpp"

#include "url/url.hpp"
#include "views/layout.hpp"
#include "web/settings.hpp"

namespace vardek_web {

http::Response html_response(int status, const html::Node& page) {
  return http::text_response(status, html::document(page), std::string(text_html));
}

http::Response json_response(const nlohmann::ordered_json& value) {
  return http::text_response(200, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                             "application/json");
}

http::Response not_found(const http::Request& req) {
  return html_response(404, views::page_not_found(req.target));
}

http::Response bad_request(std::string_view why) {
  return http::text_response(400, "Bad request: " + std::string(why) + "\n");
}

http::Response robots() { return http::text_response(200, std::string(url::robots_txt)); }

http::Response model_error_response(const http::Request& req, const model::Error& error) {
  if (std::holds_alternative<model::NotFound>(error)) return not_found(req);
  if (std::holds_alternative<model::NoSpace>(error)) {
    logging::warn(log_source(), "Out of space: {}", model::pp_error(error));
    return http::text_response(507, "Insufficient storage\n");
  }
  logging::warn(log_source(), "Database error: {}", model::pp_error(error));
  return http::text_response(500, "Internal server error\n");
}

}  // namespace vardek_web
