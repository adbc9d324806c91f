#pragma once
// Answers whose body is a file or an image, revalidated by entity tag with
// http::not_modified. The transport frames them (Content-Length, Connection).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace vardek_web {

// Text files up to this size go gzip-compressed to clients that take it;
// larger ones stream as they are, so that no request holds more in memory.
inline constexpr std::uint64_t gzip_file_max = 8u << 20;

// A file streamed from disk. Without an entity tag one is made from the
// contents (the quoted hex SHA-256). A compressible type of at least
// http::gzip_min_size bytes (and at most gzip_file_max) is sent
// gzip-compressed, whole, to clients that take gzip, under the gzip form of
// the tag; such files say "vary: accept-encoding" either way. A request with
// "range" gets the file as stored: one range of it (206 with
// "content-range", or 416 when it starts past the end) unless its "if-range"
// is not the tag, then the whole file. A missing file, a directory or a read
// failure throws, which the server answers 500.
http::awaitable<http::Response> file_response(const http::Request& req, std::string path, std::string content_type,
                                              std::optional<std::string> etag);

// The entity tag of an image built into the program: a double quote, the 64
// lower-case hexadecimal digits of its SHA-256 digest, a double quote.
std::string png_etag(std::string_view digest);
// 200 with "content-type" `type`, "etag" and the image, or 304; no
// cache-control or last-modified.
http::Response image_response(const http::Request& req, const std::string& etag, std::string_view image,
                              std::string_view type);
// image_response of a PNG image.
http::Response png_response(const http::Request& req, const std::string& etag, std::string_view image);

}  // namespace vardek_web
