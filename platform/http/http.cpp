/*
 * Implements the plain request and response helpers: a Body that yields either an in-memory string
 * once or the pieces of a transport Source, case-insensitive header lookup and replacement, small
 * response builders, and the if-none-match check that turns a request into a 304. Body::read keeps
 * the first error it sees, so later reads and finished() report it again; read_all calls read
 * until the empty piece that ends a body.
 */
#include "platform/http/http.hpp"

#include <strings.h>

#include <algorithm>

#include "platform/base/text.hpp"

namespace http {

Body::Body(std::string contents) : length_(contents.size()), memory_(std::move(contents)) {}

awaitable<Body::Piece> Body::read() {
  if (error_) co_return std::unexpected(*error_);
  if (source_ == nullptr) {
    // A body held in memory goes out as one piece on the first read; every read after that returns
    // the empty end piece.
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
    // all never grows past limit, so the subtraction cannot wrap: with limit 10 and 8 bytes held,
    // a 3-byte piece gives 3 > 2 and TooLarge.
    if (piece->size() > limit - all.size()) co_return std::unexpected(BodyError::TooLarge);
    all += *piece;
  }
}

bool Body::finished() const {
  if (error_) return false;
  // An empty in-memory body counts as finished before any read.
  return source_ == nullptr ? memory_read_ || memory_.empty() : source_->done();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

void Response::set(std::string name, std::string value) {
  // The first field matching case-insensitively is replaced where it stands, keeping the order of
  // the fields; otherwise the field is appended.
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

namespace {

// The opaque part of an entity tag, its quotes included, without the weak
// indicator "W/": what weak comparison compares.
std::string_view opaque_tag(std::string_view tag) {
  // W/"x" becomes "x", while "x" is returned unchanged.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Whether the "if-none-match" list `field` holds a tag that weakly matches
// `etag`, or is "*". The opaque tags are read by their quotes, since a
// comma may sit inside one; a list that does not parse matches nothing.
bool none_match_fails(std::string_view field, std::string_view etag) {
  field = base::trim_blanks(field);
  if (field == "*") return true;
  const std::string_view wanted = opaque_tag(etag);
  bool matched = false;
  while (!field.empty()) {
    if (field.front() == ',' || field.front() == ' ' || field.front() == '\t') {
      field.remove_prefix(1);
      continue;
    }
    const std::size_t open = field.starts_with("W/") ? 2 : 0;
    // Each tag must begin with a quote, after an optional W/.
    if (field.size() <= open || field[open] != '"') return false;
    const std::size_t close = field.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    // Parsing goes on after a match, so a malformed tail still makes the whole list match nothing.
    // With W/"a", "b" and etag "b", the first tag gives "a", and the second gives "b", which
    // matches.
    matched = matched || field.substr(open, close + 1 - open) == wanted;
    field.remove_prefix(close + 1);
    // The character after a closing quote must be a separator, or the list is malformed.
    if (!field.empty() && field.front() != ',' && field.front() != ' ' && field.front() != '\t') return false;
  }
  return matched;
}

}  // namespace

std::optional<Response> not_modified(const Request& req, std::string_view etag) {
  // Repeated fields make one list.
  const bool fails = std::ranges::any_of(req.headers, [&](const auto& field) {
    return strcasecmp(field.first.c_str(), "if-none-match") == 0 && none_match_fails(field.second, etag);
  });
  if (!fails) return std::nullopt;
  Response res;
  res.status = 304;
  res.headers.emplace_back("etag", etag);
  res.body = std::string{};
  // The transport then writes headers only, with no Content-Length.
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
    // Statuses not listed here get an empty reason phrase.
    default: return "";
  }
}

}  // namespace http
