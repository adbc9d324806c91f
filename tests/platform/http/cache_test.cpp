// Content coding, prepared answers with their entity tags, and the bounded
// cache of such answers.
#include "platform/http/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "platform/http/gzip.hpp"
#include "tests/support/harness.hpp"

namespace {

// Only the target and headers are set; headers are appended in order, so a name may repeat, as the
// case with two accept-encoding headers needs.
http::Request request(std::vector<std::pair<std::string, std::string>> headers) {
  http::Request req;
  req.target = "/page";
  for (auto& h : headers) req.headers.push_back(std::move(h));
  return req;
}

TEST(Gzip, AcceptEncodingByQuality) {
  struct Case {
    std::vector<std::string> values;  // one accept-encoding header each
    bool gzip;
  };
  // The cases show that coding names and q compare case-insensitively, that x-gzip counts as gzip,
  // and that q=0 with any number of zeros refuses. The wildcard stands for gzip unless gzip is
  // named, a named gzip;q=0 wins over * whichever comes first, and values from several headers
  // combine; names that merely contain gzip don't match.
  const std::vector<Case> cases = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"deflate, gzip;q=1.0, br"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;Q=0"}, false},
      {{"br, identity"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0, *"}, false},
      {{"*, gzip;q=0"}, false},
      {{"br", "gzip"}, true},
      {{"gzipped, xgzip"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& v : c.values) headers.emplace_back("accept-encoding", v);
    EXPECT_EQ(http::accepts_gzip(request(headers)), c.gzip) << ::testing::PrintToString(c.values);
  }
}

// The media type is matched case-insensitively with parameters ignored; an empty type is not
// compressible.
TEST(Gzip, TextualTypesAreCompressible) {
  for (const char* type : {"text/html; charset=utf-8", "text/plain", "application/json", "image/svg+xml",
                           "Application/JSON"})
    EXPECT_TRUE(http::compressible(type)) << type;
  for (const char* type : {"application/octet-stream", "image/png", "application/gzip", ""})
    EXPECT_FALSE(http::compressible(type)) << type;
}

TEST(Gzip, RoundTripsAnyData) {
  // A fixed seed makes the random data, and so the test, the same on every run.
  std::mt19937 rng(7);
  std::string random(300'000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < 2'000'000) text += "<tr><td>job " + std::to_string(text.size()) + "</td></tr>\n";
  for (const std::string& data : {std::string(), std::string("x"), random, text}) {
    const std::string gz = http::gzip(data);
    EXPECT_EQ(harness::gunzip(gz), data);
    // Every output starts with the gzip magic bytes, the empty input included.
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
  }
  EXPECT_LT(http::gzip(text).size(), text.size() / 5);
}

http::Representation page(std::string body, std::string type = "text/html; charset=utf-8") {
  return http::represent(http::text_response(200, std::move(body), std::move(type)));
}

TEST(Answer, TagsRevalidatesAndCompressesLargeTextualBodies) {
  const std::string body(5000, 'a');
  const auto kept = std::make_shared<const http::Representation>(page(body));
  const http::Representation& p = *kept;
  // The entity tag is the quoted hex SHA-256 of the body.
  EXPECT_EQ(p.etag, "\"" + base::hex_encode(base::sha256(body)) + "\"");
  const auto gz = std::make_shared<const std::string>(http::gzip(body));
  const auto gzip_tag = http::gzip_etag(p.etag);
  // The gzip form's tag is the plain tag with "-gzip" inserted before the closing quote, so the
  // two forms never share a tag.
  EXPECT_EQ(gzip_tag, p.etag.substr(0, p.etag.size() - 1) + "-gzip\"");

  // kept and gz are shared pointers: the answer's body points into them instead of copying.
  const auto plain = http::answer(request({}), kept, gz);
  EXPECT_EQ(plain.status, 200);
  // The kept bytes themselves, not a copy.
  EXPECT_EQ(http::buffered_bytes(plain).data(), p.body.data());
  EXPECT_EQ(plain.headers, (http::Headers{{"content-type", "text/html; charset=utf-8"},
                                          {"etag", p.etag},
                                          {"cache-control", "no-cache"},
                                          {"vary", "accept-encoding"}}));

  const auto zipped = http::answer(request({{"accept-encoding", "gzip"}}), kept, gz);
  EXPECT_EQ(http::buffered_bytes(zipped).data(), gz->data());
  EXPECT_EQ(harness::gunzip(std::string(http::buffered_bytes(zipped))), body);
  EXPECT_EQ(zipped.headers, (http::Headers{{"content-type", "text/html; charset=utf-8"},
                                           {"etag", gzip_tag},
                                           {"cache-control", "no-cache"},
                                           {"vary", "accept-encoding"},
                                           {"content-encoding", "gzip"}}));

  // Each form revalidates with its own tag only.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The weak prefix W/ still matches, a list containing the right tag matches, and * matches
  // either form; a tag belonging to the other form gets the full 200.
  const std::vector<Case> cases = {
      {{{"if-none-match", p.etag}}, 304},
      {{{"if-none-match", gzip_tag}}, 200},
      {{{"if-none-match", gzip_tag}, {"accept-encoding", "gzip"}}, 304},
      {{{"if-none-match", p.etag}, {"accept-encoding", "gzip"}}, 200},
      {{{"if-none-match", "W/" + p.etag}}, 304},
      {{{"if-none-match", "\"x\", " + gzip_tag}, {"accept-encoding", "gzip"}}, 304},
      {{{"if-none-match", "*"}}, 304},
  };
  for (const auto& c : cases) {
    const auto r = http::answer(request(c.headers), kept, gz);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.headers);
    if (c.status == 304) {
      EXPECT_TRUE(r.omit_body);
      // A 304 carries exactly one etag header and an empty body.
      EXPECT_EQ(std::ranges::count(r.headers, std::string("etag"), &http::Headers::value_type::first), 1)
          << ::testing::PrintToString(c.headers);
      EXPECT_EQ(http::buffered_bytes(r), "");
    }
  }
}

TEST(Answer, SmallOrBinaryBodiesHaveNoGzipForm) {
  for (const auto& p : {page(std::string(http::gzip_min_size - 1, 'a')),
                        page(std::string(5000, 'a'), "application/octet-stream")}) {
    EXPECT_FALSE(http::has_gzip_form(p));
    auto copy = p;
    // answer also accepts the page by value, with nullptr for the absent gzip form.
    const auto r = http::answer(request({{"accept-encoding", "gzip"}}), std::move(copy), nullptr);
    EXPECT_EQ(std::get<std::string>(r.body), p.body);
    // The headers end at cache-control: no vary or content-encoding follows when there is no gzip
    // form.
    EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"cache-control", "no-cache"}));
  }
  // The limit is inclusive: a body of exactly gzip_min_size bytes has a gzip form.
  EXPECT_TRUE(http::has_gzip_form(page(std::string(http::gzip_min_size, 'a'))));
}

// Fields in order: the page, no gzip form, the generation and no expiry.
http::ResponseCache::Entry entry(std::size_t body_size, std::uint64_t generation = 1) {
  return {std::make_shared<const http::Representation>(page(std::string(body_size, 'x'))), nullptr, generation,
          std::nullopt};
}

TEST(ResponseCache, HoldsNoMoreThanItsCapacity) {
  for (const std::uint64_t capacity : {0ull, 1000ull, 5000ull, 64ull << 10, 1ull << 20}) {
    SCOPED_TRACE(capacity);
    http::ResponseCache cache(capacity);
    std::mt19937 rng(static_cast<unsigned>(capacity));
    for (int i = 0; i < 300; ++i) {
      // Only 50 keys, so most puts replace an entry already held.
      const std::string key = "/job/" + std::to_string(rng() % 50);
      // Bodies of up to 19,999 bytes are often larger than the whole capacity, and such entries
      // must not be kept.
      auto e = entry(rng() % 20000);
      cache.put(key, e);
      EXPECT_LE(cache.bytes(), capacity);
      // Every third found entry gains a gzip form of up to 29,999 bytes, and the bound must hold
      // after that growth too.
      if (auto found = cache.find(key, 1, base::Ptime{}); found && i % 3 == 0)
        cache.add_gzip(key, found->page.get(), std::make_shared<const std::string>(rng() % 30000, 'z'));
      EXPECT_LE(cache.bytes(), capacity);
    }
    if (capacity == 0) {
      EXPECT_EQ(cache.size(), 0u);
    }
  }
}

TEST(ResponseCache, DropsTheLeastRecentlyUsed) {
  // The capacity is built from the cost of one entry, so it holds exactly three entries like it.
  const auto one = http::ResponseCache::cost("/a", entry(1000));
  http::ResponseCache cache(3 * one);
  for (const char* key : {"/a", "/b", "/c"}) cache.put(key, entry(1000));
  // This find makes /a the most recently used, so adding /d evicts /b, the least recently used.
  ASSERT_TRUE(cache.find("/a", 1, base::Ptime{}));
  cache.put("/d", entry(1000));
  EXPECT_TRUE(cache.find("/a", 1, base::Ptime{}));
  EXPECT_FALSE(cache.find("/b", 1, base::Ptime{}));
  EXPECT_TRUE(cache.find("/c", 1, base::Ptime{}));
  EXPECT_TRUE(cache.find("/d", 1, base::Ptime{}));
}

TEST(ResponseCache, ServesAnEntryOnlyForItsGenerationAndBeforeItExpires) {
  http::ResponseCache cache(1 << 20);
  cache.put("/", entry(100, 7));
  EXPECT_FALSE(cache.find("/", 8, base::Ptime{}));
  // A find for another generation drops the entry, so the next find misses even with the matching
  // generation.
  EXPECT_FALSE(cache.find("/", 7, base::Ptime{})) << "a stale entry is dropped, not kept for later";

  auto e = entry(100, 7);
  e.expires = base::Ptime{100, 0};
  cache.put("/", e);
  EXPECT_TRUE(cache.find("/", 7, base::Ptime{99, 999}));
  // A find at the expiry time itself misses and drops the entry, which leaves the cache empty.
  EXPECT_FALSE(cache.find("/", 7, base::Ptime{100, 0}));
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(ResponseCache, KeepsTheGzipFormOnlyBesideTheSamePage) {
  http::ResponseCache cache(1 << 20);
  auto first = entry(2000);
  cache.put("/", first);
  cache.put("/", entry(2000));  // recomputed meanwhile
  // The page was replaced after first was taken, so a gzip form made from first is ignored.
  cache.add_gzip("/", first.page.get(), std::make_shared<const std::string>("old"));
  EXPECT_EQ(cache.find("/", 1, base::Ptime{})->gzipped, nullptr);
  auto current = cache.find("/", 1, base::Ptime{});
  const auto before = cache.bytes();
  cache.add_gzip("/", current->page.get(), std::make_shared<const std::string>("new"));
  EXPECT_EQ(*cache.find("/", 1, base::Ptime{})->gzipped, "new");
  // Adding the three-byte gzip form to the current page raises the byte count by exactly its
  // length.
  EXPECT_EQ(cache.bytes(), before + 3);
}

}  // namespace
