// The browsing handlers' helpers: content negotiation, media types, integer
// query parameters and the index's expiry threshold.
#include "model/pages.hpp"
#include "web/negotiation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

// JSON is chosen when any entry, across every Accept header, equals exactly application/json once
// spaces and `;` parameters are stripped. Even q=0 counts, while wildcards, a different case and
// longer subtypes do not.
TEST(IsAcceptJson, LooksAtEveryEntryWithoutItsParameters) {
  struct Case {
    std::vector<std::string> accept;
    bool json;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"application/json"}, true},
      {{"application/json;q=0.1, text/html"}, true},
      {{"text/html;q=1,application/json;q=0"}, true},
      {{" application/json "}, true},
      {{"text/html", "application/json"}, true},  // a second header counts too
      {{"application/json-seq"}, false},
      {{"application/*"}, false},
      {{"*/*"}, false},
      {{"Application/JSON"}, false},
      {{"text/html; application/json"}, false},  // a parameter, not an entry
  };
  for (const auto& c : cases) {
    http::Request req;
    // Each case builds a fresh request with one lowercase accept header per string.
    for (const auto& a : c.accept) req.headers.emplace_back("accept", a);
    EXPECT_EQ(vardek_web::is_accept_json(req), c.json) << testing::PrintToString(c.accept);
  }
}

// The three bare file names are text only at the top level, while `.build-hashes` is text in any
// directory. Anything under bin/, even index.html, is octets. Extensions match without regard to
// case, only the last one counts (x.tar.gz gives gzip), and the extension is taken from the last
// path component only.
TEST(MimeLookup, DescribingFilesAreTextBinariesAreOctets) {
  struct Case {
    std::string path;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"opam-switch", "text/plain; charset=utf-8"},
      {"system-packages", "text/plain; charset=utf-8"},
      {"build-environment", "text/plain; charset=utf-8"},
      {"x/opam-switch", "application/octet-stream"},
      {"x.build-hashes", "text/plain; charset=utf-8"},
      {"bin/x.build-hashes", "text/plain; charset=utf-8"},
      {"bin/x.hvt", "application/octet-stream"},
      {"bin/index.html", "application/octet-stream"},
      {"index.html", "text/html; charset=utf-8"},
      {"doc/INDEX.HTM", "text/html; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"feed.rss", "application/rss+xml; charset=utf-8"},
      {"app.js", "application/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.png", "image/png"},
      {"pkg/hello_1.0_amd64.deb", "application/vnd.debian.binary-package"},
      {"x.tar.gz", "application/gzip"},
      {".txt", "application/octet-stream"},  // a leading dot starts no extension
      {"dir.txt/file", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
      {"x", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(vardek_web::mime_lookup(c.path), c.type) << c.path;
}

// Only the seven types listed get the charset. Any other type, including one that already has a
// charset, comes back unchanged.
TEST(AppendCharset, OnlyTheSevenTextualTypes) {
  for (const char* t : {"text/plain", "text/html", "text/xml", "text/vnd.wap.wml", "application/rss+xml",
                        "application/javascript", "application/atom+xml"})
    EXPECT_EQ(vardek_web::append_charset(t), std::string(t) + "; charset=utf-8");
  for (const char* t : {"text/css", "application/json", "image/png", "text/plain; charset=utf-8"})
    EXPECT_EQ(vardek_web::append_charset(t), t);
}

// A missing parameter gives the default of 20. Accepted forms include a plus sign, 0x, 0o and 0b
// prefixes, leading zeros, and underscores between digits. 2^63 is beyond int64 and is refused, as
// are negatives, fractions, exponents, a leading space and a leading underscore.
TEST(QueryCount, ReadsCountsAndRefusesAnythingElse) {
  struct Case {
    std::string query;  // "" for none at all
    std::optional<std::int64_t> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {"", 20},
      {"count=5", 5},
      {"count=0", 0},
      {"count=-3", std::nullopt},
      {"count=%2B7", 7},
      {"count=0x10", 16},
      {"count=0o17", 15},
      {"count=0b101", 5},
      {"count=1_000", 1000},
      {"count=00012", 12},
      {"count=2147483647", 2147483647},
      {"count=4294967296", 4294967296},
      {"count=9223372036854775808", std::nullopt},
      {"count=abc", std::nullopt},
      {"count=", std::nullopt},
      {"count=_1", std::nullopt},
      {"count=1.5", std::nullopt},
      {"count=1e3", std::nullopt},
      {"count=%201", std::nullopt},
      {"count=1&count=2", std::nullopt},  // joined to "1,2"
      {"start=5", 20},
  };
  for (const auto& c : cases) {
    const auto target = url::prepare(c.query.empty() ? "/failed-builds" : "/failed-builds?" + c.query);
    const auto count = vardek_web::query_count(target, "count", 20);
    EXPECT_EQ(count ? std::optional(*count) : std::nullopt, c.expected) << c.query;
    // Every refusal carries the same message, whatever the cause.
    if (!count) {
      EXPECT_EQ(count.error(), "count must be a whole number, 0 or more");
    }
  }
}

// With the filter on, the threshold is now minus the given number of days, and negative days move
// it into the future (-1 gives May 2). No filter, zero days, a date before year 0 and either int64
// extreme all give the epoch.
TEST(ExpiryThreshold, ZeroDaysAndNoFilterMeanTheEpoch) {
  const base::Ptime now = *base::of_date_time({2024, 5, 1, 10, 20, 30}, 5);
  const base::Ptime epoch{};
  struct Case {
    std::int64_t days;
    bool filter;
    base::Ptime expected;
  };
  const std::vector<Case> cases = {
      {30, false, epoch},
      {30, true, *base::of_date_time({2024, 4, 1, 10, 20, 30}, 5)},
      {1, true, *base::of_date_time({2024, 4, 30, 10, 20, 30}, 5)},
      {0, true, epoch},
      {-1, true, *base::of_date_time({2024, 5, 2, 10, 20, 30}, 5)},
      {now.day - base::min_day, true, *base::of_date_time({0, 1, 1, 10, 20, 30}, 5)},
      {now.day - base::min_day + 1, true, epoch},  // before year 0
      {std::numeric_limits<std::int64_t>::max(), true, epoch},
      {std::numeric_limits<std::int64_t>::min(), true, epoch},
  };
  for (const auto& c : cases)
    EXPECT_EQ(model::expiry_threshold(now, c.days, c.filter ? model::Expiry::Filter : model::Expiry::ShowAll), c.expected) << c.days << " " << c.filter;
}

}  // namespace
