/*
 * Decides from accept-encoding whether a client takes gzip, which content types are worth
 * compressing, compresses a whole body in one zlib call, and derives the tag of the compressed
 * form. accepts_gzip reads every accept-encoding field line entry by entry; a gzip or x-gzip entry
 * decides over "*", and with neither the answer is no.
 */
#include "platform/http/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/base/text.hpp"

namespace http {

namespace {

// RFC 9110's qvalue: zero is "0" with at most three zero decimals.
bool is_zero_quality(std::string_view q) {
  // Examples: "0", "0." and "0.000" are zero; "0.001", "0.0000" and "1" are not.
  if (q.empty() || q.front() != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q.front() != '.' || q.size() > 4) return false;
  return std::all_of(q.begin() + 1, q.end(), [](char c) { return c == '0'; });
}

// False when the entry's parameters carry "q=0".
bool is_wanted(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view p = base::trim_blanks(params.substr(0, semi));
    // Only the first q parameter counts; "q=" with no value is not zero, so the coding is wanted.
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') return !is_zero_quality(p.substr(2));
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return true;
}

}  // namespace

bool accepts_gzip(const Request& req) {
  std::optional<bool> gzip, any;
  for (const auto& [name, value] : req.headers) {
    if (name != "accept-encoding") continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view entry = rest.substr(0, comma);
      const auto semi = entry.find(';');
      const std::string coding = base::ascii_lower(base::trim_blanks(entry.substr(0, semi)));
      const bool wanted = semi == std::string_view::npos || is_wanted(entry.substr(semi + 1));
      // Any wanted gzip or x-gzip entry wins: "gzip;q=0, x-gzip" gives true.
      if (coding == "gzip" || coding == "x-gzip") gzip = gzip.value_or(false) || wanted;
      else if (coding == "*") any = wanted;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Examples: "br, *;q=0" gives false, "*" gives true, and a request without the header gives
  // false.
  return gzip ? *gzip : any.value_or(false);
}

bool compressible(std::string_view content_type) {
  // Parameters and case are dropped first: "Text/HTML; charset=utf-8" becomes "text/html", which
  // is compressible.
  const std::string type = base::ascii_lower(base::trim_blanks(content_type.substr(0, content_type.find(';'))));
  if (type.starts_with("text/")) return true;
  constexpr std::string_view textual[] = {"application/json",     "application/javascript", "application/xml",
                                          "application/rss+xml",  "application/atom+xml",   "image/svg+xml",
                                          "application/x-sh"};
  return std::find(std::begin(textual), std::end(textual), type) != std::end(textual);
}

std::string gzip(std::string_view data) {
  // zlib counts in 32 bits; the bodies compressed here are bounded far below.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) throw std::length_error("body too large to compress");
  z_stream z{};
  // 16 + 15: a gzip wrapper around the largest window.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot start gzip compression");
  // deflateBound leaves room for the worst case, so one call finishes.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // zlib state is freed before the possible throw, so no path leaks it.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression did not finish");
  return out;
}

std::string gzip_etag(std::string_view etag) {
  // The suffix goes inside the closing quote: "\"ab\"" becomes "\"ab-gzip\""; a tag without a
  // closing quote just gets "-gzip" appended.
  if (etag.size() >= 2 && etag.back() == '"') return std::string(etag.substr(0, etag.size() - 1)) + "-gzip\"";
  return std::string(etag) + "-gzip";
}

}  // namespace http
