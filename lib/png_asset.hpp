#pragma once
// Serving an image built into the program, revalidated by its entity tag
// alone (no cache-control, no last-modified).
#include <string>
#include <string_view>

#include "lib/vardek_web.hpp"
#include "platform/http/http.hpp"

namespace vardek_web {

// A double quote, the 64 lower-case hexadecimal digits of the digest, a
// double quote.
std::string png_etag(std::string_view digest);

// 304 without body or headers when "if-none-match" is exactly the tag
// (neither "*", nor a list, nor a weak or unquoted form counts); otherwise
// 200 with "content-type" "image/png", "etag" and the image. The tag is
// computed here, once; `image` must outlive the handler.
http::Response png_response(const http::Request& req, const std::string& etag, std::string_view image);
RouteHandler png_asset(std::string_view digest, std::string_view image);

}  // namespace vardek_web
