/*
 * Answers what a request asks for beyond its route, using its headers, its query string and the
 * path of an artifact. is_accept_json looks through every "accept" header. mime_lookup maps a path
 * to a media type through a fixed extension table, then passes the result through append_charset.
 * query_text merges repeated parameters with join_query_values, and query_count and query_paging
 * parse and bound that text. An unreadable value comes back as a message in the std::expected, not
 * as an exception. No function here keeps state between calls.
 */
#include "web/negotiation.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "platform/base/integer.hpp"
#include "platform/base/text.hpp"

namespace vardek_web {

namespace {

// Media types by lower-case extension.
constexpr std::pair<std::string_view, std::string_view> extension_types[] = {
    {"7z", "application/x-7z-compressed"},
    {"asc", "application/pgp-signature"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"iso", "application/x-iso9660-image"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"md", "text/markdown"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rpm", "application/x-rpm"},
    {"rss", "application/rss+xml"},
    {"sh", "application/x-sh"},
    {"sig", "application/pgp-signature"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
};

// The text after the last "." of the last segment; a leading dot starts no
// extension.
std::string_view extension(std::string_view path) {
  // Cutting at the last "/" first keeps a dot in a directory name out of the result: "dir.d/file"
  // gives an empty extension, and "a.tar.gz" gives "gz".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name that is only a leading-dot name, such as ".hidden", has no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

// Only a header stored under exactly "accept" is read, and every such header is scanned, so the
// type may appear in any of them.
bool is_accept_json(const http::Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (name != "accept") continue;
    std::string_view rest = value;
    for (;;) {
      // When no comma is left, substr(0, npos) takes the rest. With "text/html,
      // application/json;q=0.9", the second entry becomes "application/json" once its parameters
      // are cut and it is trimmed.
      const auto comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      entry = base::trim_blanks(entry.substr(0, entry.find(';')));
      if (entry == "application/json") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The match is exact, so a type that already has parameters gets nothing appended. For example,
// "text/html" becomes "text/html; charset=utf-8", while "text/css" comes back unchanged.
std::string append_charset(std::string_view media_type) {
  constexpr std::string_view with_charset[] = {"text/plain",          "text/html",           "text/xml",
                                               "text/vnd.wap.wml",    "application/rss+xml", "application/javascript",
                                               "application/atom+xml"};
  std::string out(media_type);
  if (std::find(std::begin(with_charset), std::end(with_charset), media_type) != std::end(with_charset))
    out += "; charset=utf-8";
  return out;
}

std::string mime_lookup(std::string_view filepath) {
  // These names are compared with the whole path, so they are text only at the top level.
  if (filepath == "opam-switch" || filepath == "system-packages" || filepath == "build-environment")
    return append_charset("text/plain");
  const std::string ext = base::ascii_lower(extension(filepath));
  // This comes before the "bin/" test, so "bin/x.build-hashes" is still text.
  if (ext == "build-hashes") return append_charset("text/plain");
  // This comes before the table, so "bin/tool.sh" is binary rather than a shell script.
  if (filepath.starts_with("bin/")) return append_charset("application/octet-stream");
  // The extension was lower-cased, so "README.MD" finds "md". An extension that is absent or
  // unknown falls through to binary, which gets no charset.
  for (const auto& [e, type] : extension_types)
    if (e == ext) return append_charset(type);
  return append_charset("application/octet-stream");
}

std::optional<std::string> query_text(const url::Target& target, std::string_view key) {
  // With no query at all, the empty vector makes the result none, the same as an absent key.
  return join_query_values(target.query ? target.query->values(key) : std::vector<std::string>{});
}

std::expected<std::int64_t, std::string> query_count(const url::Target& target, std::string_view key,
                                                     std::int64_t fallback) {
  const auto given = query_text(target, key);
  if (!given) return fallback;
  // The reader of version numbers in the visualisation cache: the same syntax.
  const auto n = base::parse_int(*given);
  // A value of "-3" reads as a number but is refused like an unreadable one, and the message names
  // the key.
  if (!n || *n < 0) return std::unexpected(fmt::format("{} must be a whole number, 0 or more", key));
  return *n;
}

std::expected<std::optional<Paging>, std::string> query_paging(const url::Target& target) {
  const auto limit = query_text(target, "limit");
  const auto before = query_text(target, "before");
  // None, rather than a Paging with defaults, tells the caller that no paging was asked for.
  if (!limit && !before) return std::nullopt;
  Paging paging;
  if (limit) {
    // Plain decimal digits, few enough that the value cannot overflow.
    const bool digits = !limit->empty() && limit->size() <= 4 &&
                        std::all_of(limit->begin(), limit->end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most four digits keeps std::stoul from overflowing or throwing. "0", "10a", "-5" and a
    // repeated "10,20" all become 0 or fall out of range. "0100" reads as 100.
    const std::size_t n = digits ? std::stoul(*limit) : 0;
    if (n < 1 || n > Paging::max_limit)
      return std::unexpected(fmt::format("limit must be a whole number from 1 to {}", Paging::max_limit));
    // When only "before" is given, limit stays at default_limit (100).
    paging.limit = n;
  }
  if (before) {
    paging.before = base::parse_uuid(*before);
    if (!paging.before) return std::unexpected("before must be the UUID of a build");
  }
  return paging;
}

std::optional<std::string> join_query_values(const std::vector<std::string>& values) {
  // A single empty value gives an empty string, not none.
  if (values.empty()) return std::nullopt;
  std::string joined = values.front();
  for (std::size_t i = 1; i < values.size(); ++i) joined += "," + values[i];
  return joined;
}

}  // namespace vardek_web
