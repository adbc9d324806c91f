#pragma once
// Answers whose body is a file or an image, revalidated by entity tag: an
// "if-none-match" equal to the tag byte for byte gives 304 without body
// (neither "*", nor a list, nor a weak or unquoted form counts).
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace vardek_web {

// The 304 answer when the request's "if-none-match" is exactly `etag`.
std::optional<http::Response> not_modified(const http::Request& req, std::string_view etag);

// A file streamed from disk. Without an entity tag one is made from the
// contents (the quoted hex SHA-256). A missing file, a directory or a read
// failure throws, which the server answers 500.
http::awaitable<http::Response> file_response(const http::Request& req, std::string path, std::string content_type,
                                              std::optional<std::string> etag);

// The entity tag of an image built into the program: a double quote, the 64
// lower-case hexadecimal digits of its SHA-256 digest, a double quote.
std::string png_etag(std::string_view digest);
// 200 with "content-type" "image/png", "etag" and the image, or 304; no
// cache-control or last-modified.
http::Response png_response(const http::Request& req, const std::string& etag, std::string_view image);

}  // namespace vardek_web
