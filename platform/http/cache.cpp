/*
 * Turns a handler's buffered response into a Representation tagged with the SHA-256 of its body,
 * then builds each answer from it: a 304 when the client already holds the tag of the form it
 * would get, else the gzip or identity body, always with the same validators. ResponseCache keeps
 * Entries in a byte-bounded LRU under one mutex, sized by the estimate in cost(). A lookup drops
 * entries of another generation or past expiry, and add_gzip attaches a compressed form later,
 * only while the key still holds the same page.
 */
#include "platform/http/cache.hpp"

#include <utility>

#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "platform/http/gzip.hpp"

namespace http {

namespace {

std::string_view content_type(const Headers& headers) {
  for (const auto& [name, value] : headers)
    if (name == "content-type") return value;
  return {};
}

}  // namespace

Representation represent(Response response) {
  Representation r{.status = response.status, .headers = std::move(response.headers)};
  // std::get throws std::bad_variant_access when the body is not a buffered string.
  r.body = std::move(std::get<std::string>(response.body));
  r.etag = "\"" + base::hex_encode(base::sha256(r.body)) + "\"";
  return r;
}

bool has_gzip_form(const Representation& r) {
  return r.body.size() >= gzip_min_size && compressible(content_type(r.headers));
}

namespace {

// The answer with the identity body taken from `body` when it is sent.
template <typename Body>
Response respond(const Request& req, const Representation& r, SharedBytes gzipped, Body&& body) {
  const bool varies = has_gzip_form(r);
  // "varies" ignores whether a gzip form exists yet, so "vary" is sent even before compression,
  // keeping caches from reusing an identity answer for gzip clients.
  const bool use_gzip = varies && gzipped != nullptr && accepts_gzip(req);
  std::string etag = use_gzip ? gzip_etag(r.etag) : r.etag;
  auto add_validators = [&](Response& res) {
    // etag is moved out here; the two calls below lie on exclusive paths, so it is moved once.
    res.set("etag", std::move(etag));  // a 304 has it already
    res.headers.emplace_back("cache-control", "no-cache");
    if (varies) res.headers.emplace_back("vary", "accept-encoding");
  };
  if (auto unchanged = not_modified(req, etag)) {
    add_validators(*unchanged);
    return std::move(*unchanged);
  }
  Response res;
  res.status = r.status;
  res.headers = r.headers;
  add_validators(res);
  if (use_gzip) {
    res.headers.emplace_back("content-encoding", "gzip");
    res.body = std::move(gzipped);
  } else {
    res.body = std::forward<Body>(body);
  }
  return res;
}

}  // namespace

Response answer(const Request& req, std::shared_ptr<const Representation> r, SharedBytes gzipped) {
  const Representation& page = *r;
  // `page` is bound before `r` is moved; the body shares ownership of the whole representation and
  // points at its body string.
  return respond(req, page, std::move(gzipped), SharedBytes(std::move(r), &page.body));
}

Response answer(const Request& req, Representation&& r, SharedBytes gzipped) {
  // std::move only casts: the body is moved at the final assignment in respond, after
  // has_gzip_form has read its size, and never on a 304.
  return respond(req, r, std::move(gzipped), std::move(r.body));
}

std::uint64_t ResponseCache::cost(const std::string& key, const Entry& entry) {
  // The node, the map's slot and the allocations' own bookkeeping.
  std::uint64_t bytes = 256 + 2 * key.size();
  if (entry.page) {
    bytes += entry.page->body.size() + entry.page->etag.size();
    for (const auto& [name, value] : entry.page->headers) bytes += 64 + name.size() + value.size();
  }
  if (entry.gzipped) bytes += entry.gzipped->size();
  return bytes;
}

std::optional<ResponseCache::Entry> ResponseCache::find(const std::string& key, std::uint64_t generation,
                                                        base::Ptime now) {
  std::lock_guard lock(mutex_);
  Entry* e = entries_.find(key);
  // An expiry equal to `now` already counts as expired.
  if (e && (e->generation != generation || (e->expires && now >= *e->expires))) {
    entries_.erase(key);
    e = nullptr;
  }
  (e ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  if (!e) return std::nullopt;
  // The copy holds the shared pointers, so the page stays usable after the lock is released even
  // if it is evicted.
  return *e;
}

void ResponseCache::put(const std::string& key, Entry entry) {
  // Costed before locking, so the lock covers only the insertion.
  const std::uint64_t bytes = cost(key, entry);
  std::lock_guard lock(mutex_);
  entries_.put(key, std::move(entry), bytes);
}

void ResponseCache::add_gzip(const std::string& key, const Representation* page,
                             std::shared_ptr<const std::string> gzipped) {
  std::lock_guard lock(mutex_);
  Entry* e = entries_.find(key);
  // A different page under the key means it was replaced since the caller looked it up; an
  // existing gzip form is kept.
  if (!e || e->page.get() != page || e->gzipped) return;
  e->gzipped = std::move(gzipped);
  entries_.recost(key, cost(key, *e));
}

std::uint64_t ResponseCache::bytes() const {
  std::lock_guard lock(mutex_);
  return entries_.cost();
}

std::size_t ResponseCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace http
