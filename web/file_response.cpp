/*
 * Builds HTTP answers from files on disk and from images held in memory. file_response does its
 * file-system work on the blocking pool through http::blocking: the status check, the hashing and
 * the reading for compression. It then picks one answer in this order: 304 when the tag matches, a
 * whole gzip body, 416 for a range that cannot be served, or a FileBody streamed whole or as one
 * range. The tag is settled before the conditional check, and is switched to its gzip form first
 * when compressing. image_response has no file-system step and only chooses between 304 and 200.
 */
#include "web/file_response.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/gzip.hpp"
#include "platform/http/range.hpp"

namespace vardek_web {

namespace {

namespace fs = std::filesystem;

// Unexpected failures end the request through the server's exception
// handling (500).
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Lower-case hexadecimal SHA-256 of the file's contents, read in pieces.
std::string file_sha256_hex(const std::string& path) {
  // The file is read in 64 KiB pieces, so memory stays fixed whatever its size; a file that cannot
  // be opened ends the request with a 500.
  auto fd = files::open_read(path);
  if (!fd) fail(fd.error());
  base::Sha256 digest;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd->get(), chunk.data(), chunk.size());
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      fail("cannot read " + path + ": " + std::generic_category().message(errno));
    }
    if (got == 0) break;
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  // The digest becomes lower-case hex, which file_response wraps in double quotes to make the tag.
  return base::hex_encode(digest.finish());
}

}  // namespace

http::awaitable<http::Response> file_response(const http::Request& req, std::string path, std::string content_type,
                                              std::optional<std::string> etag) {
  // The lambda captures by reference, so it fills `etag` in place when the caller gave none, and
  // only then is the file hashed.
  auto size = co_await http::blocking([&]() -> std::uint64_t {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) fail("file not found: " + path);
    if (fs::is_directory(status)) fail("is a directory: " + path);
    if (!etag) etag = "\"" + file_sha256_hex(path) + "\"";
    const auto n = fs::file_size(path, ec);
    if (ec) fail("cannot read the size of " + path + ": " + ec.message());
    return n;
  });
  // `varies` sets the vary header on every answer, compressed or not, so caches keep the two forms
  // apart; a 9 MiB compressible file does not vary, since it exceeds gzip_file_max of 8 MiB.
  const bool varies = http::compressible(content_type) && size >= http::gzip_min_size && size <= gzip_file_max;
  // Positions of a range count in the file as stored.
  const bool use_gzip = varies && http::accepts_gzip(req) && !req.header("range");
  // The gzip tag is taken before the conditional check, so If-None-Match is compared with the tag
  // of the form this client would get.
  if (use_gzip) etag = http::gzip_etag(*etag);
  if (auto unchanged = http::not_modified(req, *etag)) {
    if (varies) unchanged->headers.emplace_back("vary", "accept-encoding");
    co_return std::move(*unchanged);
  }
  http::Response res;
  res.headers.emplace_back("content-type", std::move(content_type));
  if (use_gzip) {
    // The compressed body is built whole in memory; gzip_file_max keeps that to files of at most 8
    // MiB.
    auto compressed = co_await http::blocking([&] {
      auto contents = files::read_all(path);
      if (!contents) fail(contents.error());
      return http::gzip(*contents);
    });
    res.headers.emplace_back("etag", std::move(*etag));
    res.headers.emplace_back("content-encoding", "gzip");
    res.headers.emplace_back("vary", "accept-encoding");
    res.body = std::move(compressed);
    co_return res;
  }
  // The tag is passed so that an if-range naming another tag falls back to the whole file.
  const http::RangeRequest range = http::requested_range(req, size, *etag);
  if (std::holds_alternative<http::Unsatisfiable>(range)) {
    http::Response refused = http::text_response(416, "Range not satisfiable\n");
    refused.headers.emplace_back("content-range", http::unsatisfied_range(size));
    co_return refused;
  }
  http::FileBody body{std::move(path), size};
  if (const auto* part = std::get_if<http::ByteRange>(&range)) {
    res.status = 206;
    res.headers.emplace_back("content-range", http::content_range(*part, size));
    // A partial answer streams `length` bytes from `first`, without reading the rest of the file.
    body.offset = part->first;
    body.size = part->length;
  }
  res.headers.emplace_back("etag", std::move(*etag));
  res.headers.emplace_back("accept-ranges", "bytes");
  if (varies) res.headers.emplace_back("vary", "accept-encoding");
  res.body = std::move(body);
  co_return res;
}

std::string png_etag(std::string_view digest) { return "\"" + base::hex_encode(digest) + "\""; }

http::Response png_response(const http::Request& req, const std::string& etag, std::string_view image) {
  return image_response(req, etag, image, "image/png");
}

http::Response image_response(const http::Request& req, const std::string& etag, std::string_view image,
                              std::string_view type) {
  // A matching If-None-Match returns early, so 304 carries none of the headers below.
  if (auto unchanged = http::not_modified(req, etag)) return std::move(*unchanged);
  http::Response res;
  res.headers.emplace_back("content-type", std::string(type));
  res.headers.emplace_back("etag", etag);
  res.body = std::string(image);
  return res;
}

}  // namespace vardek_web
