#pragma once
// Content coding: whether a client takes gzip, which bodies are worth
// compressing, and the compression itself (zlib).
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace http {

// Smaller bodies gain too little from compression to pay for it.
inline constexpr std::size_t gzip_min_size = 1024;

// True when an "accept-encoding" entry names gzip (or x-gzip) with a
// non-zero quality, or, without such an entry, "*" does.
bool accepts_gzip(const Request& req);
// Textual media types (text/*, JSON, JavaScript, XML, SVG), parameters
// after ";" ignored.
bool compressible(std::string_view content_type);
// The gzip member of the data; throws std::runtime_error only when zlib
// cannot allocate its state.
std::string gzip(std::string_view data);
// The strong entity tag of the gzip form of a representation tagged `etag`:
// "-gzip" inside the closing quote.
std::string gzip_etag(std::string_view etag);

}  // namespace http
