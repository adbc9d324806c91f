#pragma once
// Buffered answers prepared once and sent many times: a strong entity tag of
// the body for revalidation, the gzip form beside the identity one, and a
// cache of such answers bounded in bytes, each valid for one generation of
// the data it was computed from and, optionally, until a moment.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/lru.hpp"
#include "platform/base/ptime.hpp"
#include "platform/http/http.hpp"

namespace http {

struct Representation {
  int status = 200;
  Headers headers;  // as the handler set them: content-type and the like
  std::string body;
  std::string etag;  // a double quote, the hex SHA-256 of the body, a double quote
};

// The handler's answer with its entity tag; its body must be buffered.
Representation represent(Response response);
// Whether the body is sent gzip-compressed to clients that take it: a
// compressible type of at least gzip_min_size bytes.
bool has_gzip_form(const Representation& r);

// The answer to the request: 304 (the rule of not_modified) when
// "if-none-match" names the tag of the form the client would get; else the
// gzip form, when given and taken by the client, or the identity body. Every
// answer carries "etag" and "cache-control: no-cache" (revalidate before
// reuse), and "vary: accept-encoding" when the body has a gzip form.
// The body shares the representation's bytes (or the gzip form's): a kept
// page is sent many times and never copied.
Response answer(const Request& req, std::shared_ptr<const Representation> r, SharedBytes gzipped);
// As above for a representation answered once: its identity body moves out.
Response answer(const Request& req, Representation&& r, SharedBytes gzipped);

class ResponseCache {
 public:
  struct Entry {
    std::shared_ptr<const Representation> page;
    std::shared_ptr<const std::string> gzipped;  // none until a client asks for it
    std::uint64_t generation = 0;
    std::optional<base::Ptime> expires;  // no longer served from this moment on
  };

  explicit ResponseCache(std::uint64_t capacity_bytes) : entries_(capacity_bytes) {}

  // The entry under the key when it was made for `generation` and has not
  // expired at `now`; an entry that fails either test is dropped.
  std::optional<Entry> find(const std::string& key, std::uint64_t generation, base::Ptime now);
  // Least recently used entries go to make room; an entry larger than the
  // whole capacity is not kept.
  void put(const std::string& key, Entry entry);
  // Keeps the gzip form beside the page, when the key still holds that page.
  void add_gzip(const std::string& key, const Representation* page, std::shared_ptr<const std::string> gzipped);

  // Lookups that found a servable entry, and those that did not.
  std::uint64_t hits() const { return hits_.load(); }
  std::uint64_t misses() const { return misses_.load(); }
  std::uint64_t bytes() const;  // held, as estimated by cost()
  std::size_t size() const;
  std::uint64_t capacity() const { return entries_.capacity(); }
  // The bytes an entry under the key holds, bookkeeping included.
  static std::uint64_t cost(const std::string& key, const Entry& entry);

 private:
  mutable std::mutex mutex_;
  base::Lru<std::string, Entry> entries_;
  std::atomic<std::uint64_t> hits_{0}, misses_{0};
};

}  // namespace http
