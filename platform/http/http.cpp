#include "platform/http/http.hpp"

#include <strings.h>

namespace http {

Body::Body(std::string contents) : length_(contents.size()), memory_(std::move(contents)) {}

awaitable<Body::Piece> Body::read() {
  if (error_) co_return std::unexpected(*error_);
  if (source_ == nullptr) {
    if (memory_read_) co_return std::string_view{};
    memory_read_ = true;
    co_return std::string_view(memory_);
  }
  auto piece = co_await source_->read();
  if (!piece) error_ = piece.error();
  co_return piece;
}

awaitable<std::expected<std::string, BodyError>> Body::read_all(std::uint64_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await read();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) co_return all;
    if (piece->size() > limit - all.size()) co_return std::unexpected(BodyError::TooLarge);
    all += *piece;
  }
}

bool Body::finished() const {
  if (error_) return false;
  return source_ == nullptr ? memory_read_ || memory_.empty() : source_->done();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

void Response::set(std::string name, std::string value) {
  for (auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

Response text_response(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

std::string_view buffered_bytes(const Response& res) {
  if (const auto* owned = std::get_if<std::string>(&res.body)) return *owned;
  if (const auto* shared = std::get_if<SharedBytes>(&res.body)) return **shared;
  return {};
}

std::optional<Response> not_modified(const Request& req, std::string_view etag) {
  auto given = req.header("if-none-match");
  if (!given || *given != etag) return std::nullopt;
  Response res;
  res.status = 304;
  res.body = std::string{};
  res.omit_body = true;
  return res;
}

Response redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("location", std::move(location));
  r.body = std::string{};
  return r;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

}  // namespace http
