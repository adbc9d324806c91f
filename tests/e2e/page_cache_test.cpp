// The page cache of the real server code over loopback, next to a server
// without cache on the same data directory: after every kind of change (an
// upload, a refused upload, vardek-db job-remove, vacuum and user-add run as
// processes, the expiry threshold passing) both answer byte for byte the
// same, while unchanged pages come from the cache. Also: revalidation to 304,
// gzip bodies, and many clients at once.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "auth/vardek_web_auth.hpp"
#include "db/vardek_db.hpp"
#include "platform/http/http.hpp"
#include "records/asn.hpp"
#include "tests/e2e/db_store.hpp"
#include "tests/support/harness.hpp"
#include "web/devices.hpp"
#include "web/page_cache.hpp"
#include "web/routes.hpp"

namespace {

using db_store::at;
using db_store::record;

// A clock the test moves; the servers read it from their threads.
class Clock {
 public:
  // The lock is needed because the test thread sets the time while server threads read it.
  base::Ptime now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(base::Ptime t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }

 private:
  mutable std::mutex mutex_;
  base::Ptime now_ = at(60);
};

// vardek-web's routes and devices, in this process, on a free port.
class InProcessServer {
 public:
  // A cache_size of 0 leaves `pages` empty, so the server computes every answer; the other server
  // gets a cache.
  InProcessServer(const harness::DataDir& dir, const Clock& clock, std::uint64_t cache_size) {
    settings_.datadir = dir.data;
    settings_.configdir = dir.config;
    // Thirty days is the age after which a job drops off the front page; the expiry test moves the
    // clock across it.
    settings_.expired_jobs = 30;
    if (cache_size > 0) settings_.pages = std::make_shared<vardek_web::PageCache>(cache_size);
    // Captures the clock by reference, so the Clock must outlive the server; the fixture declares
    // `clock` before both servers, so they are destroyed first.
    settings_.clock = [&clock] { return clock.now(); };
    http::Config cfg;
    // Port 0 lets the system pick a free port; the real one arrives through the listening
    // callback.
    cfg.port = 0;
    cfg.threads = 2;
    server_ = std::make_unique<http::Server>(cfg);
    std::promise<unsigned short> listening;
    // The promise receives either the port once the server listens or the exception `run` threw.
    // As a result, `get` below rethrows a failed start instead of waiting forever.
    runner_ = std::thread([this, &listening] {
      try {
        server_->run({vardek_web::database_device(settings_)}, vardek_web::middleware(settings_),
                     vardek_web::handler(settings_), [&](unsigned short p) { listening.set_value(p); });
      } catch (...) {
        listening.set_exception(std::current_exception());
      }
    });
    port_ = listening.get_future().get();
  }
  // Stopping first makes `run` return, so the join cannot block.
  ~InProcessServer() {
    server_->stop();
    runner_.join();
  }

  harness::Response get(const std::string& target, const harness::RequestOptions& opts = {}) const {
    return harness::http("127.0.0.1", port_, target, opts);
  }
  // Dereferences `pages`, so only the server built with a cache may call it.
  const http::ResponseCache& cache() const { return settings_.pages->responses(); }

 private:
  vardek_web::ServerSettings settings_;
  std::unique_ptr<http::Server> server_;
  std::thread runner_;
  unsigned short port_ = 0;
};

// The three files that make a build's input, so that builds compare.
std::vector<vardek::output_file> inputs(const std::string& tag) {
  // The three input files carry the tag in their contents, so builds made with different tags have
  // inputs that differ.
  return {{"opam-switch", "opam-version: \"2.0\"\ninstalled: [\"pkg." + tag + "\"]\n"},
          {"build-environment", "PATH=/bin\nTAG=" + tag + "\n"},
          {"system-packages", "gmp-" + tag + "\n"}};
}

// Each target is asked for as HTML and as JSON, each plain and with gzip accepted.
const harness::RequestOptions kHtml{};
const harness::RequestOptions kJson{.headers = {{"Accept", "application/json"}}};
const harness::RequestOptions kGzip{.headers = {{"Accept-Encoding", "gzip"}}};
const harness::RequestOptions kJsonGzip{.headers = {{"Accept", "application/json"}, {"Accept-Encoding", "gzip"}}};

class PageCache : public ::testing::Test {
 protected:
  harness::DataDir dir;
  Clock clock;
  std::unique_ptr<sqlite::Connection> db = db_store::must(sqlite::Connection::open(dir.data + "/vardek.sqlite3", false));
  std::unique_ptr<InProcessServer> cached, uncached;
  std::vector<base::Uuid> uuids;
  std::vector<std::string> jobs;  // of the builds in `uuids`

  void SetUp() override {
    // A low scrypt cost keeps the hashing fast; the user is added straight into the database both
    // servers read.
    auto info = vardek_web_auth::hash(vardek_web_auth::scrypt_params(1024), "alice", "secret", false);
    db_store::must(db->exec(vardek_db::user::add, info.value()));
    // Both servers share the data directory and the clock, so any difference in their answers
    // comes from the cache alone.
    cached = std::make_unique<InProcessServer>(dir, clock, vardek_web::PageCache::default_size);
    uncached = std::make_unique<InProcessServer>(dir, clock, 0);
  }

  // Uploads go only to the cached server. The uncached one reads the same database, so it sees
  // each upload without being told.
  int upload(const vardek::exec& e) {
    harness::RequestOptions opts{.method = "POST", .headers = {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}},
                                 .body = vardek::encode_exec(e)};
    return cached->get("/upload", opts).status;
  }
  void add(const vardek::exec& e) {
    ASSERT_EQ(upload(e), 201);
    uuids.push_back(e.uuid);
    jobs.push_back(e.job.name);
  }

  // Puts --datadir after the command word, or after the first two words for vacuum: {"vacuum",
  // "except-latest", "2"} becomes vardek-db vacuum except-latest --datadir <dir> 2.
  harness::Run tool(std::vector<std::string> args, const harness::RunOptions& opts = {}) {
    args.insert(args.begin() + (args.front() == "vacuum" ? 2 : 1), {"--datadir", dir.data});
    args.insert(args.begin(), harness::binary("vardek-db"));
    return harness::run(args, opts);
  }

  // Every cached route, its query variants among them, for the builds so far.
  std::vector<std::string> targets() const {
    // Besides the job and list pages, this includes query variants, which count as targets of
    // their own.
    std::vector<std::string> list = {"/", "/all-builds", "/failed-builds", "/failed-builds?count=1&start=1",
                                     "/job/web", "/job/web?platform=debian-12", "/job/web/failed", "/job/db"};
    // A build's page lives under its own job only.
    for (std::size_t i = 0; i < uuids.size(); ++i) list.push_back("/job/" + jobs[i] + "/build/" + base::to_string(uuids[i]));
    // The compare page needs two builds: it compares the first and the last.
    if (uuids.size() >= 2)
      list.push_back("/compare/" + base::to_string(uuids.front()) + "/" + base::to_string(uuids.back()));
    return list;
  }

  // Both servers answer every target in every form alike, twice over, so
  // that the second round comes from the cache.
  void expect_same_answers(const std::string& after) {
    SCOPED_TRACE(after);
    // The first round may compute answers and the second should come from the cache; both rounds
    // must match the uncached server.
    for (int round = 0; round < 2; ++round)
      for (const auto& target : targets())
        for (const auto* opts : {&kHtml, &kJson, &kGzip, &kJsonGzip}) {
          SCOPED_TRACE(target + " " + ::testing::PrintToString(opts->headers));
          const auto a = cached->get(target, *opts);
          const auto b = uncached->get(target, *opts);
          EXPECT_EQ(a.status, b.status);
          EXPECT_EQ(a.body, b.body);
          for (const char* name : {"content-type", "etag", "content-encoding", "vary", "cache-control"})
            EXPECT_EQ(a.header(name), b.header(name)) << name;
          // A gzip answer must unpack to the cached server's plain answer in the same format:
          // kGzip is checked against kHtml and kJsonGzip against kJson.
          if (a.header("content-encoding") == "gzip") {
            EXPECT_EQ(harness::gunzip(a.body), cached->get(target, opts == &kGzip ? kHtml : kJson).body);
          }
        }
  }

  // Counts answers the cached server had to compute, so an unchanged count means the request was
  // served from the cache.
  std::uint64_t misses() const { return cached->cache().misses(); }
};

TEST_F(PageCache, CachedAnswersEqualComputedOnesAfterEveryKindOfChange) {
  add(record("web", 0, 10, "web binary one", inputs("one")));
  add(record("web", 20, 30, "", {}, "ubuntu-24"));
  add(record("db", 5, 15, "db binary"));
  expect_same_answers("uploads");

  add(record("web", 40, 50, "web binary two", inputs("two")));
  expect_same_answers("one more upload");

  // A refused upload changes nothing: every page is still served from the cache.
  auto duplicate = record("web", 60, 70, "web binary three");
  duplicate.uuid = uuids.back();
  std::vector<std::string> kept;  // answers of other statuses are never kept
  for (const auto& target : targets())
    if (cached->get(target).status == 200) kept.push_back(target);
  // Only answers with status 200 are kept, so every target must give 200 for the miss count below
  // to prove anything.
  ASSERT_EQ(kept.size(), targets().size()) << "every target has a page";
  const auto warm = misses();
  EXPECT_EQ(upload(duplicate), 409);
  for (const auto& target : kept) cached->get(target);
  EXPECT_EQ(misses(), warm);
  expect_same_answers("a refused upload");

  ASSERT_EQ(tool({"job-remove", "db"}).status, 0);
  expect_same_answers("vardek-db job-remove");

  ASSERT_EQ(tool({"vacuum", "except-latest", "2"}).status, 0);
  expect_same_answers("vardek-db vacuum");

  // A change no page shows still makes the next request compute again.
  const auto settled = misses();
  cached->get("/");
  EXPECT_EQ(misses(), settled);
  // user-add changes no page, yet the next "/" is computed once more.
  ASSERT_EQ(tool({"user-add", "--scrypt-n", "1024", "bob"}, {.input = "pw\n"}).status, 0);
  cached->get("/");
  EXPECT_EQ(misses(), settled + 1);
  expect_same_answers("vardek-db user-add");
}

TEST_F(PageCache, TheFrontPageExpiresWhenTheThresholdPassesAJob) {
  add(record("web", 0, 10, "web binary"));
  add(record("db", 0, 20, "db binary"));
  auto listed = [](const std::string& page, const std::string& job) {
    return page.find("<a href=\"/job/" + job + "/\" class=\"link font-bold\">") != std::string::npos;
  };
  // The clock is at minute 30 days plus 9, one minute before "web", which finished at minute 10,
  // reaches the 30-day threshold; the repeated request returns the same cached body.
  clock.set(at(30 * 24 * 60 + 9));
  const auto both = cached->get("/").body;
  EXPECT_TRUE(listed(both, "web"));
  EXPECT_EQ(cached->get("/").body, both);
  // "web" finished at minute 10: thirty days later the index drops it.
  clock.set(at(30 * 24 * 60 + 10));
  const auto one = cached->get("/");
  EXPECT_FALSE(listed(one.body, "web"));
  EXPECT_TRUE(listed(one.body, "db"));
  EXPECT_EQ(one.body, uncached->get("/").body);
  EXPECT_EQ(cached->get("/all-builds").body, uncached->get("/all-builds").body);
}

// Both servers must give the same tagging rules, so each is checked in turn before the cached one
// sees new data.
TEST_F(PageCache, PagesRevalidateAndChangeTheirTagWithTheData) {
  add(record("web", 0, 10, "web binary"));
  for (const auto* server : {cached.get(), uncached.get()}) {
    const auto first = server->get("/job/web");
    const std::string etag = first.header("etag");
    // 66 characters: 64 hex digits inside two quotes.
    ASSERT_EQ(etag.size(), 66u) << "a quoted SHA-256";
    EXPECT_EQ(first.header("cache-control"), "no-cache");
    const auto again = server->get("/job/web", {.headers = {{"If-None-Match", etag}}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("etag"), etag);
    // The gzip form has a tag of its own.
    const auto zipped = server->get("/job/web", {.headers = {{"If-None-Match", etag}, {"Accept-Encoding", "gzip"}}});
    EXPECT_EQ(zipped.status, 200);
    // The first 65 characters drop the closing quote, so the gzip tag reads as the plain one with
    // -gzip before its quote.
    EXPECT_EQ(zipped.header("etag"), etag.substr(0, 65) + "-gzip\"");
    EXPECT_EQ(server->get("/job/web", {.headers = {{"If-None-Match", zipped.header("etag")}, {"Accept-Encoding", "gzip"}}})
                  .status,
              304);
  }
  const std::string old = cached->get("/job/web").header("etag");
  add(record("web", 20, 30, "web binary two"));
  // After a new build of the job, the old tag no longer matches: the page comes back in full with
  // a new tag.
  const auto changed = cached->get("/job/web", {.headers = {{"If-None-Match", old}}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("etag"), old);
}

TEST_F(PageCache, TextArtifactsGoGzipCompressedAndBinariesAsTheyAre) {
  std::string switch_export;
  while (switch_export.size() < 4096) switch_export += "package line " + std::to_string(switch_export.size()) + "\n";
  // The opam-switch text is built up to at least 4096 bytes; the binary is 4096 copies of 'b'.
  add(record("web", 0, 10, std::string(4096, 'b'), {{"opam-switch", switch_export}, {"build-environment", "A=1\n"}}));
  const std::string build = "/job/web/build/" + base::to_string(uuids.front()) + "/f/";
  const auto plain = cached->get(build + "opam-switch");
  EXPECT_EQ(plain.body, switch_export);
  EXPECT_EQ(plain.header("vary"), "accept-encoding");
  const auto zipped = cached->get(build + "opam-switch", kGzip);
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  EXPECT_EQ(harness::gunzip(zipped.body), switch_export);
  EXPECT_EQ(zipped.header("etag"), plain.header("etag").substr(0, plain.header("etag").size() - 1) + "-gzip\"");
  EXPECT_EQ(cached->get(build + "opam-switch", {.headers = {{"Accept-Encoding", "gzip"}, {"If-None-Match", zipped.header("etag")}}}).status, 304);
  // A q of 0 refuses gzip, so the plain text comes back.
  EXPECT_EQ(cached->get(build + "opam-switch", {.headers = {{"Accept-Encoding", "gzip;q=0"}}}).body, switch_export);
  // Small texts and binaries stay as they are.
  for (const std::string path : {"build-environment", "bin/web"}) {
    // Neither is compressed nor varies by encoding, even though gzip is accepted.
    const auto r = cached->get(build + path, kGzip);
    EXPECT_EQ(r.header("content-encoding"), "") << path;
    EXPECT_EQ(r.header("vary"), "") << path;
  }
}

TEST_F(PageCache, ManyClientsWhileBuildsArrive) {
  add(record("web", 0, 10, "web binary 0"));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  // Four readers keep asking while uploads arrive: odd ones ask for gzip, even ones for JSON, and
  // any status other than 200 counts as a failure.
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      while (!done) {
        const auto& opts = t % 2 ? kGzip : kJson;
        for (const char* target : {"/", "/job/web", "/job/web/failed", "/all-builds"})
          if (cached->get(target, opts).status != 200) ++failures;
      }
    });
  for (int i = 1; i <= 6; ++i) add(record("web", 20 * i, 20 * i + 5, "web binary " + std::to_string(i % 3)));
  // Readers are joined before the count is checked, so no request is still in flight when it is
  // read.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  // After the race, cached answers must still equal computed ones for every build, so no page
  // cached during the uploads is left stale.
  expect_same_answers("concurrent uploads");
}

}  // namespace
