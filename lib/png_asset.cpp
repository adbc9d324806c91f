/*
 * Builds an entity tag from the digest and answers image requests with it: an exact tag match
 * gives an empty 304, anything else the full image. png_asset works out the tag once, so each
 * request only compares and copies.
 */
#include "lib/png_asset.hpp"

#include "platform/base/hex.hpp"

namespace vardek_web {

std::string png_etag(std::string_view digest) { return "\"" + base::hex_encode(digest) + "\""; }

http::Response png_response(const http::Request& req, const std::string& etag, std::string_view image) {
  http::Response res;
  // A missing header or any other value, such as a weak or listed tag, falls through to the full
  // 200 answer.
  if (auto tag = req.header("if-none-match"); tag && *tag == etag) {
    res.status = 304;
    res.body = std::string{};
    res.omit_body = true;
    return res;
  }
  res.headers.emplace_back("content-type", "image/png");
  res.headers.emplace_back("etag", etag);
  res.body = std::string(image);
  return res;
}

RouteHandler png_asset(std::string_view digest, std::string_view image) {
  return [etag = png_etag(digest), image](http::Request& req, const url::Target&,
                                          const url::Captures&) -> http::awaitable<http::Response> {
    co_return png_response(req, etag, image);
  };
}

}  // namespace vardek_web
