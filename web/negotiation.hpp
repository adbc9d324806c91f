#pragma once
// What a request asks for beyond its route: the media type it accepts, its
// query parameters, and the media type of an artifact it downloads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/uuid.hpp"
#include "platform/http/http.hpp"
#include "url/target.hpp"

namespace vardek_web {

// True when an entry of "accept", without its parameters, is
// "application/json"; quality values are not weighed.
bool is_accept_json(const http::Request& req);
// "; charset=utf-8" after the textual types that take one.
std::string append_charset(std::string_view media_type);
// The media type of an artifact by its relative path: the build's
// describing files and "*.build-hashes" are text, anything below "bin/" is
// binary, the rest goes by extension.
std::string mime_lookup(std::string_view filepath);

// A query parameter given several times reads as its values joined by ",";
// none when it is absent.
std::optional<std::string> join_query_values(const std::vector<std::string>& values);
// The query parameter's values joined by ","; none when absent.
std::optional<std::string> query_text(const url::Target& target, std::string_view key);
// A parameter that counts (decimal, or 0x/0o/0b prefixed, "_" between
// digits), 0 or more; `fallback` when absent, the reason when unreadable or
// negative.
std::expected<std::int64_t, std::string> query_count(const url::Target& target, std::string_view key,
                                                     std::int64_t fallback);

// A page of a job's JSON list: "?limit=N&before=UUID", either optional.
struct Paging {
  static constexpr std::size_t default_limit = 100;
  static constexpr std::size_t max_limit = 1000;
  std::size_t limit = default_limit;  // decimal, 1 to max_limit
  std::optional<base::Uuid> before;
};
// None when neither parameter is given; the reason when one is unreadable.
std::expected<std::optional<Paging>, std::string> query_paging(const url::Target& target);

}  // namespace vardek_web
