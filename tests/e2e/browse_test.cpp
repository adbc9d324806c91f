// Browsing a real server over loopback after real uploads: pages, JSON
// forms, downloads with entity tags, redirects and the index's expiry.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "auth/vardek_web_auth.hpp"
#include "platform/base/sha256.hpp"
#include "db/vardek_db.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/hex.hpp"
#include "records/asn.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/elf_image.hpp"

namespace {

namespace fs = std::filesystem;

using base::sha256;
// The hex form, used in the console, script and visualisation tags; artifact downloads quote a
// base64 digest instead.
std::string sha256_hex(std::string_view data) { return base::hex_encode(sha256(data)); }

template <typename T>
T must(sqlite::Result<T> r) {
  if (!r) throw std::runtime_error(sqlite::describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The text between the first `from` and the next `to` after it.
std::string between(const std::string& s, const std::string& from, const std::string& to) {
  // If from is absent the result is empty; if to is absent after it, find gives npos and substr
  // takes everything to the end, so both between("a<b>c", "<", ">") and between("a<b", "<", ">")
  // give "b".
  auto a = s.find(from);
  if (a == std::string::npos) return {};
  a += from.size();
  return s.substr(a, s.find(to, a) - a);
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kJson = "application/json";

// An opam switch export with one root package, from which the server takes
// the job's section ("Packages", or "Unikernels" for mirage-unikernel-*)
// and synopsis.
std::string switch_export(const std::string& root, const std::string& synopsis) {
  // The root is installed at version 1.0 and is the only package described, so its synopsis is the
  // one the server shows.
  return "opam-version: \"2.0\"\nroots: [\"" + root + ".1.0\"]\ninstalled: [\"" + root + ".1.0\"]\npackage \"" + root +
         "\" {\n  opam-version: \"2.0\"\n  version: \"1.0\"\n  synopsis: \"" + synopsis + "\"\n}\n";
}

// An hvt unikernel with a block device "disk" and a net device `net`.
std::string unikernel(const std::string& net = "service") {
  // The net device takes the caller's name, so tests can put quotes and backslashes into it and
  // check how pages and JSON escape them.
  auto image = elf_image::unikernel(elf_image::manifest_desc({{"disk", 1}, {net, 2}}), elf_image::abi_desc(1, 2));
  return std::string(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size());
}

base::Ptime at(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  // of_date_time's result is dereferenced unchecked, so only valid dates may be passed; the hour
  // defaults to 12, which is why a call with no hour shows as 12:00:00 on the pages.
  return *base::of_date_time({year, month, day, hour, minute, second});
}

base::Ptime days_ago(std::int64_t days) {
  // The same time of day, days whole days earlier, taken from the current clock so that ages
  // relative to now come out as written.
  base::Ptime t = base::now();
  t.day -= days;
  return t;
}

// Members are built in declaration order: the data directory first, then the database file inside
// it; server stays empty until SetUp has added the user, and, declared last, it is destroyed
// first.
struct Browse : ::testing::Test {
  harness::DataDir dir;
  std::unique_ptr<sqlite::Connection> db = must(sqlite::Connection::open(dir.data + "/vardek.sqlite3", false));
  std::unique_ptr<harness::Server> server;

  void SetUp() override {
    // The user that upload authenticates as, with password "secret"; the server starts only after
    // this row exists.
    auto info = vardek_web_auth::hash(vardek_web_auth::scrypt_params(1024), "alice", "secret", false);
    must(db->exec(vardek_db::user::add, info.value()));
    server = std::make_unique<harness::Server>(dir);
  }

  static vardek::exec record(std::string job, std::string platform, base::Ptime start, base::Ptime finish,
                             vardek::execution_result result, std::vector<vardek::output_file> data) {
    // Console lines are given newest first as (time, text); the console download shows them as
    // 0.000s:start then 1.500s:done, so 1'500'000'000 reads as 1.500 seconds.
    return vardek::exec{
        .job = {.name = std::move(job), .platform = std::move(platform), .script = "#!/bin/sh\nmake\n"},
        .uuid = base::uuid_v4(),
        .console = {{1'500'000'000, "done"}, {0, "start"}},
        .start = start,
        .finish = finish,
        .result = std::move(result),
        .data = std::move(data),
    };
  }

  // A successful build finishing now-ish, with a main binary.
  static vardek::exec success(std::string job, std::string platform, std::vector<vardek::output_file> data,
                              base::Ptime finish = days_ago(1)) {
    // The build starts one whole day before it finishes and exits with 0.
    base::Ptime start = finish;
    start.day -= 1;
    return record(std::move(job), std::move(platform), start, finish, vardek::Exited{0}, std::move(data));
  }

  // The record back, so that a test can name what it uploaded.
  vardek::exec upload(const vardek::exec& e) const {
    // Basic credentials for alice, with the record encoded as the body; the test fails unless the
    // server answers 201.
    harness::RequestOptions opts{.method = "POST",
                                 .headers = {{"Authorization", "Basic " + base::base64_encode("alice:secret")}},
                                 .body = vardek::encode_exec(e)};
    auto r = server->get("/upload", opts);
    EXPECT_EQ(r.status, 201) << r.body;
    // The record comes back as given, so a test can name its uuid, job and script afterwards.
    return e;
  }

  harness::Response get(const std::string& target, const std::string& accept = "") const {
    harness::RequestOptions opts;
    // An empty accept sends no Accept header at all, the first case of the Accept test.
    if (!accept.empty()) opts.headers.emplace_back("Accept", accept);
    return server->get(target, opts);
  }

  harness::Response get_if_none_match(const std::string& target, const std::string& tag) const {
    return server->get(target, {.method = "GET", .headers = {{"If-None-Match", tag}}, .body = {}});
  }

  static std::string build_url(const vardek::exec& e) {
    // The job name goes in unencoded, so tests of names that need percent-encoding build their
    // URLs by hand.
    return "/job/" + e.job.name + "/build/" + base::to_string(e.uuid);
  }
};

// The not-found page echoes the target, so the check covers that echo as well as the status.
void expect_not_found_page(const harness::Response& r, const std::string& target) {
  EXPECT_EQ(r.status, 404) << target;
  EXPECT_EQ(r.header("content-type"), kHtml) << target;
  EXPECT_TRUE(contains(r.body, "<title>Page not found</title>")) << target;
  EXPECT_TRUE(contains(r.body, "You requested the page " + target)) << target << r.body;
}

TEST_F(Browse, AcceptDecidesBetweenJsonAndHtmlExceptOnFailedBuilds) {
  const auto& ok = upload(success("hello", "debian-12", {{"bin/hello", "binary"}}));
  struct Case {
    std::string accept;
    bool json;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"text/html", false},
      {"application/json", true},
      {"application/json;q=0.1, text/html", true},
      {"text/html,  application/json ; charset=utf-8", true},
      {"application/jsonx", false},
      {"application/*", false},
  };
  // Every page that has a JSON form, the build page included.
  for (const std::string& target :
       std::vector<std::string>{"/", "/all-builds", "/job/hello", "/job/hello/failed", build_url(ok)}) {
    for (const auto& c : cases) {
      auto r = get(target, c.accept);
      EXPECT_EQ(r.status, 200) << target << " " << c.accept;
      EXPECT_EQ(r.header("content-type"), c.json ? kJson : kHtml) << target << " " << c.accept;
      EXPECT_EQ(r.body.starts_with("<!DOCTYPE html>\n"), !c.json) << target << " " << c.accept;
    }
  }
  // The failed-builds page answers HTML even when JSON is asked for.
  auto failed = get("/failed-builds", "application/json");
  EXPECT_EQ(failed.header("content-type"), kHtml);
  EXPECT_TRUE(failed.body.starts_with("<!DOCTYPE html>\n"));
}

TEST_F(Browse, IndexJsonListsSectionsInDescendingOrder) {
  // A net device name with a quote in it, which must come out escaped as \" in the JSON.
  const std::string uni_binary = unikernel("net\"0");
  const auto& uni = upload(
      success("uni", "debian-12",
              {{"bin/uni.hvt", uni_binary}, {"opam-switch", switch_export("mirage-unikernel-uni", "A unikernel")}}));
  upload(
      success("hello", "debian-12", {{"bin/hello", "binary"}, {"opam-switch", switch_export("hello", "Say hello")}}));
  upload(success("plain", "freebsd-14", {{"bin/plain", "plain"}}));
  const std::string u = base::to_string(uni.uuid);
  // Only uni's entry has a latest object, carrying its unikernel's device list and ABI; plain has
  // no opam-switch, so its synopsis is null and it is uncategorised.
  const std::string uni_json =
      R"({"name":"uni","synopsis":"A unikernel","latest":{"uuid":")" + u +
      R"(","solo5_manifest":{"type":"solo5.manifest","version":1,"devices":[{"name":"disk","type":"BLOCK_BASIC"},)"
      R"({"name":"net\"0","type":"NET_BASIC"}]},"solo5_abi":{"type":"solo5.abi","target":"hvt","version":2}}})";
  const std::string plain_json = R"({"name":"plain","synopsis":null})";
  const std::string hello_json = R"({"name":"hello","synopsis":"Say hello"})";
  // Sections come in descending name order, Unikernels, Uncategorized, Packages, and the flat jobs
  // list follows that same order rather than upload order.
  const std::string expected = R"({"jobs":[)" + uni_json + "," + plain_json + "," + hello_json +
                               R"(],"jobs_by_section":{"Unikernels":[)" + uni_json + R"(],"Uncategorized":[)" +
                               plain_json + R"(],"Packages":[)" + hello_json + "]}}";
  // The index and the all-builds page give the same JSON, as all three builds are recent.
  for (const std::string& target : std::vector<std::string>{"/", "/all-builds"}) {
    auto r = get(target, "application/json");
    EXPECT_EQ(r.body, expected) << target;
  }
  // The page walks the sections the other way round.
  auto page = get("/").body;
  // The HTML page walks them ascending: Packages, Uncategorized, Unikernels.
  const auto packages = page.find(">Packages</h2>");
  const auto uncategorized = page.find(">Uncategorized</h2>");
  const auto unikernels = page.find(">Unikernels</h2>");
  ASSERT_NE(unikernels, std::string::npos) << page;
  EXPECT_LT(packages, uncategorized);
  EXPECT_LT(uncategorized, unikernels);
}

TEST_F(Browse, JobJsonHasOneEntryPerMainBinaryAndNullForFailures) {
  upload(success("hello", "debian-12", {{"bin/hello", "v1"}}, days_ago(3)));
  // Same binary again: grouped under the latest build that has it.
  const auto& again = upload(success("hello", "debian-12", {{"bin/hello", "v1"}}, days_ago(2)));
  const auto& other = upload(success("hello", "ubuntu-24", {{"bin/hello", "v2!"}}, days_ago(1)));
  // A killed build on the first platform, with no artifacts.
  auto failure = record("hello", "debian-12", days_ago(1), days_ago(1), vardek::Signalled{9}, {});
  // Picosecond 0 of yesterday starts it after every other build, the latest of which starts two
  // days ago, so it leads the failed list; its finish falls one picosecond later.
  failure.start.ps = 0;
  failure.finish.ps = 1;
  upload(failure);
  // The JSON entry of a successful build: its uuid and its main binary's file name without the
  // bin/ directory, hex digest and byte size.
  auto entry = [](const vardek::exec& e, const std::string& contents) {
    return R"({"uuid":")" + base::to_string(e.uuid) + R"(","main_binary":{"filename":"hello","sha256":")" +
           sha256_hex(contents) + R"(","size":)" + std::to_string(contents.size()) + "}}";
  };
  // Unfiltered, there is one entry per distinct main binary, newest first: the second platform's
  // v2! build, then again, which stands for both v1 builds because it is the later one.
  EXPECT_EQ(get("/job/hello", kJson).body, R"({"builds":[)" + entry(other, "v2!") + "," + entry(again, "v1") + "]}");
  // Filtered to the first platform, only the v1 entry remains.
  EXPECT_EQ(get("/job/hello?platform=debian-12", kJson).body, R"({"builds":[)" + entry(again, "v1") + "]}");
  // The failed listing adds the failure with a null main_binary, ahead of again.
  EXPECT_EQ(get("/job/hello/failed?platform=debian-12", kJson).body,
            R"({"builds":[{"uuid":")" + base::to_string(failure.uuid) + R"(","main_binary":null},)" +
                entry(again, "v1") + "]}");
}

TEST_F(Browse, BuildJsonTimesCarryTheUnknownOffset) {
  const auto& uni = upload(record("uni", "debian-12", at(2024, 5, 1, 10, 20, 30), at(2024, 5, 1, 10, 25, 0),
                                  vardek::Exited{0}, {{"bin/uni.hvt", unikernel()}}));
  const auto& failed =
      upload(record("uni", "debian-12", at(2024, 5, 2), at(2024, 5, 2, 13), vardek::Exited{1}, {{"log", "x"}}));
  // Times are printed with a -00:00 offset, and a unikernel build adds its device manifest and
  // ABI.
  EXPECT_EQ(get(build_url(uni), kJson).body,
            R"({"job":"uni","uuid":")" + base::to_string(uni.uuid) +
                R"(","platform":"debian-12","start_time":"2024-05-01T10:20:30-00:00",)"
                R"("finish_time":"2024-05-01T10:25:00-00:00","main_binary":true,)"
                R"("solo5_manifest":{"type":"solo5.manifest","version":1,"devices":[{"name":"disk",)"
                R"("type":"BLOCK_BASIC"},{"name":"service","type":"NET_BASIC"}]},)"
                R"("solo5_abi":{"type":"solo5.abi","target":"hvt","version":2}})");
  // The failed build's start is given without an hour and shows 12:00:00; it has no main binary
  // and no manifest or ABI fields.
  EXPECT_EQ(get(build_url(failed), kJson).body,
            R"({"job":"uni","uuid":")" + base::to_string(failed.uuid) +
                R"(","platform":"debian-12","start_time":"2024-05-02T12:00:00-00:00",)"
                R"("finish_time":"2024-05-02T13:00:00-00:00","main_binary":false})");
}

TEST_F(Browse, ArtifactsStreamWithTheirMediaTypeAndDigestTag) {
  const auto& b = upload(success("hello", "debian-12",
                                 {{"bin/x.hvt", "unikernel bytes"},
                                  {"opam-switch", switch_export("hello", "Hi")},
                                  {"index.html", "<p>hi</p>"},
                                  {"doc/my notes.TXT", "notes"},
                                  {"data.unknownext", "??"},
                                  {"x.build-hashes", "never stored"}}));
  struct Case {
    std::string path;  // as linked: segments encoded
    std::string contents;
    std::string type;
  };
  // The type follows the file's extension, and upper-case .TXT still gives text; .hvt and unknown
  // extensions are application/octet-stream, and the space in the path must be sent as %20.
  const std::vector<Case> cases = {
      {"bin/x.hvt", "unikernel bytes", "application/octet-stream"},
      {"opam-switch", switch_export("hello", "Hi"), kText},
      {"index.html", "<p>hi</p>", kHtml},
      {"doc/my%20notes.TXT", "notes", kText},
      {"data.unknownext", "??", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const std::string url = build_url(b) + "/f/" + c.path;
    auto r = get(url);
    ASSERT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body, c.contents) << url;
    EXPECT_EQ(r.header("content-type"), c.type) << url;
    EXPECT_EQ(r.header("content-length"), std::to_string(c.contents.size())) << url;
    // Artifact tags quote the base64 of the contents' SHA-256, not its hex.
    const std::string tag = "\"" + base::base64_encode(sha256(c.contents)) + "\"";
    EXPECT_EQ(r.header("etag"), tag) << url;
    auto again = get_if_none_match(url, r.header("etag"));
    EXPECT_EQ(again.status, 304) << url;
    EXPECT_EQ(again.body, "") << url;
    // A weak tag, a list holding the tag, and the wildcard each count as unchanged, and the 304
    // still carries the strong tag.
    for (const std::string& matching : std::vector<std::string>{"W/" + tag, "\"x\", " + tag, "*"}) {
      auto unchanged = get_if_none_match(url, matching);
      EXPECT_EQ(unchanged.status, 304) << url << " " << matching;
      EXPECT_EQ(unchanged.header("etag"), tag) << url << " " << matching;
    }
    // The digest without quotes, or another tag, is no match, so the full body comes back.
    for (const std::string& other : std::vector<std::string>{base::base64_encode(sha256(c.contents)), "\"x\""}) {
      auto full = get_if_none_match(url, other);
      EXPECT_EQ(full.status, 200) << url << " " << other;
      EXPECT_EQ(full.body, c.contents) << url << " " << other;
    }
  }
  // x.build-hashes was uploaded but is not stored among the artifacts; a missing file and an
  // encoded NUL byte in the path give the same page.
  expect_not_found_page(get(build_url(b) + "/f/x.build-hashes"), build_url(b) + "/f/x.build-hashes");
  expect_not_found_page(get(build_url(b) + "/f/missing"), build_url(b) + "/f/missing");
  expect_not_found_page(get(build_url(b) + "/f/a%00b"), build_url(b) + "/f/a%00b");
}

TEST_F(Browse, ConsoleAndScriptAreTextTaggedByTheirHexDigest) {
  const auto& b = upload(success("hello", "debian-12", {{"bin/hello", "x"}}));
  // The text the record's two console lines render to: seconds with three decimals, a colon, then
  // the text, oldest first.
  const std::string console = "0.000s:start\n1.500s:done\n";
  for (const auto& [suffix, contents] :
       std::vector<std::pair<std::string, std::string>>{{"/console", console}, {"/script", b.job.script}}) {
    const std::string url = build_url(b) + suffix;
    auto r = get(url);
    ASSERT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.header("content-type"), kText) << url;
    EXPECT_EQ(r.body, contents) << url;
    // These two use the hex digest in their tag, unlike artifacts.
    EXPECT_EQ(r.header("etag"), "\"" + sha256_hex(contents) + "\"") << url;
    // Both are sent with connection: close.
    EXPECT_EQ(r.header("connection"), "close") << url;
    EXPECT_EQ(get_if_none_match(url, r.header("etag")).status, 304) << url;
    EXPECT_EQ(get_if_none_match(url, "W/" + r.header("etag")).status, 304) << url;
  }
  // An unknown build uuid under a known job gives the not-found page, not an empty console.
  const std::string unknown = "/job/hello/build/" + base::to_string(base::uuid_v4()) + "/console";
  expect_not_found_page(get(unknown), unknown);
}

// Uploaders control artifacts: whatever a browser would run is sandboxed,
// and the site's own pages run no script but their theme script.
TEST_F(Browse, ArtifactsABrowserWouldRunAreSandboxedAndPagesRunOnlyTheirOwnScript) {
  const auto& b = upload(success("hello", "debian-12",
                                 {{"bin/hello", "x"},
                                  {"x.html", "<script>alert(1)</script>"},
                                  {"x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>"},
                                  {"x.js", "alert(1)"},
                                  {"x.xml", "<x/>"},
                                  {"x.unknownext", "?"},
                                  {"notes.txt", "notes"},
                                  {"x.png", "png"},
                                  {"x.pdf", "%PDF-1.4"}}));
  struct Case {
    std::string target;
    bool sandboxed;
  };
  // Everything is sandboxed except the PNG and PDF files, the console, script and exec record
  // included; nosniff is sent on all of them.
  const std::vector<Case> downloads = {
      {"/f/bin/hello", true}, {"/f/x.html", true},  {"/f/x.svg", true},   {"/f/x.js", true},   {"/f/x.xml", true},
      {"/f/x.unknownext", true}, {"/f/notes.txt", true}, {"/console", true}, {"/script", true}, {"/exec", true},
      {"/f/x.png", false}, {"/f/x.pdf", false},
  };
  for (const auto& c : downloads) {
    const std::string url = build_url(b) + c.target;
    auto r = get(url);
    ASSERT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << url;
    EXPECT_EQ(r.header("content-security-policy"), c.sandboxed ? "sandbox" : "") << url;
  }

  // The site's pages, the not-found page among them, each allow one inline script by its hash.
  for (const std::string& page : {std::string("/"), std::string("/job/hello"), build_url(b), std::string("/nowhere")}) {
    auto r = get(page);
    const std::string policy = r.header("content-security-policy");
    // The first inline script on the page; its base64 SHA-256 must be the hash in script-src, so a
    // script with different text would not run.
    const std::string script = between(r.body, "<script>", "</script>");
    ASSERT_FALSE(script.empty()) << page;
    EXPECT_TRUE(contains(policy, "script-src 'sha256-" + base::base64_encode(sha256(script)) + "';")) << policy;
    EXPECT_TRUE(contains(policy, "default-src 'none';")) << policy;
    EXPECT_TRUE(contains(policy, "frame-src 'self';")) << policy;
    EXPECT_TRUE(contains(policy, "frame-ancestors 'self'")) << policy;
    // No unsafe keyword may stand between script-src and the next semicolon.
    EXPECT_FALSE(contains(between(policy, "script-src", ";"), "unsafe")) << policy;
    EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN") << page;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << page;
  }
  // JSON answers get nosniff too.
  EXPECT_EQ(get("/job/hello", kJson).header("x-content-type-options"), "nosniff");
}

// Resuming a download: one range of the file as stored, guarded by the
// entity tag.
TEST_F(Browse, DownloadsServeOneRange) {
  const std::string big(2000, 'b');
  const auto& b = upload(success("hello", "debian-12", {{"bin/hello", "0123456789"}, {"big.txt", big}}));
  const std::string url = build_url(b) + "/f/bin/hello";
  const std::string tag = get(url).header("etag");
  ASSERT_FALSE(tag.empty());
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;           // of 200 and 206
    std::string content_range;  // of 206 and 416
  };
  const std::string whole = "0123456789";
  const std::vector<Case> cases = {
      {"first to last", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"last past the end", {{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {"suffix longer than the file", {{"Range", "bytes=-100"}}, 206, whole, "bytes 0-9/10"},
      {"unit in capitals", {{"Range", "BYTES=0-0"}}, 206, "0", "bytes 0-0/10"},
      {"first at the end", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {"empty suffix", {{"Range", "bytes=-0"}}, 416, "", "bytes */10"},
      {"huge first", {{"Range", "bytes=99999999999999999999999-"}}, 416, "", "bytes */10"},
      {"two ranges", {{"Range", "bytes=0-1,4-5"}}, 200, whole, ""},
      {"last before first", {{"Range", "bytes=5-2"}}, 200, whole, ""},
      {"other unit", {{"Range", "items=0-1"}}, 200, whole, ""},
      {"garbage", {{"Range", "bytes=a-b"}}, 200, whole, ""},
      {"if-range is the tag", {{"Range", "bytes=2-5"}, {"If-Range", tag}}, 206, "2345", "bytes 2-5/10"},
      {"if-range is another tag", {{"Range", "bytes=2-5"}, {"If-Range", "\"other\""}}, 200, whole, ""},
      {"if-range is weak", {{"Range", "bytes=2-5"}, {"If-Range", "W/" + tag}}, 200, whole, ""},
      {"if-range is a date", {{"Range", "bytes=2-5"}, {"If-Range", "Tue, 01 Jan 2030 00:00:00 GMT"}}, 200, whole, ""},
  };
  // If-Range allows the range only when it is exactly the strong tag; a weak form, another tag or
  // a date sends the whole file.
  for (const auto& c : cases) {
    auto r = server->get(url, {.method = "GET", .headers = c.headers, .body = {}});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.what;
    EXPECT_EQ(r.header("accept-ranges"), c.status == 416 ? "" : "bytes") << c.what;
    // A 416 carries no accept-ranges header, and its body is not checked.
    if (c.status == 416) continue;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.what;
    // Partial and full answers carry the same tag, the whole file's.
    EXPECT_EQ(r.header("etag"), tag) << c.what;
  }
  // A text file that would go gzip-compressed is cut as stored.
  auto text = server->get(build_url(b) + "/f/big.txt",
                          {.method = "GET", .headers = {{"Range", "bytes=1990-"}, {"Accept-Encoding", "gzip"}}, .body = {}});
  // With gzip accepted, the range is still cut from the stored bytes and sent without a content
  // encoding.
  EXPECT_EQ(text.status, 206);
  EXPECT_EQ(text.header("content-encoding"), "");
  EXPECT_EQ(text.body, big.substr(1990));
  // The console too, under its own tag.
  const std::string console_url = build_url(b) + "/console";
  const auto full_console = get(console_url);
  const std::string console_tag = full_console.header("etag");
  auto console = server->get(console_url,
                             {.method = "GET", .headers = {{"Range", "bytes=0-5"}, {"If-Range", console_tag}}, .body = {}});
  EXPECT_EQ(console.status, 206);
  EXPECT_EQ(console.body, "0.000s");
  // The content-range total is the full console's length.
  EXPECT_EQ(console.header("content-range"), "bytes 0-5/" + std::to_string(full_console.body.size()));
}

TEST_F(Browse, HeadAnswersAsGetWithoutTheBody) {
  const auto& b = upload(success("hello", "debian-12", {{"bin/hello", "x"}, {"README.md", "# Hi"}}));
  // Every target but /nowhere must exist, so HEAD is compared on real pages, downloads, redirects
  // and the logo.
  const std::vector<std::string> targets = {
      "/", "/all-builds", "/failed-builds", "/job/hello", "/job/hello/failed", build_url(b), build_url(b) + "/f/bin/hello",
      build_url(b) + "/console", build_url(b) + "/script", build_url(b) + "/exec", build_url(b) + "/main-binary",
      "/job/hello/build/latest", "/robots.txt", "/img/tamsor-logo.png", "/nowhere",
  };
  for (const auto& target : targets) {
    auto got = server->get(target);
    auto head = server->get(target, {.method = "HEAD", .headers = {}, .body = {}});
    EXPECT_EQ(head.status, got.status) << target;
    if (target != "/nowhere") {
      EXPECT_NE(head.status, 404) << target;
    }
    EXPECT_EQ(head.body, "") << target;
    // The date header may change between the two requests, so it is left out of the comparison.
    auto without_date = [](std::map<std::string, std::string> h) {
      h.erase("date");
      return h;
    };
    EXPECT_EQ(without_date(head.headers), without_date(got.headers)) << target;
  }
}

TEST_F(Browse, AStoredFileGoneMissingEndsInAServerError) {
  const auto& b = upload(success("hello", "debian-12", {{"bin/hello", "gone"}}));
  const std::string hex = sha256_hex("gone");
  // Stored files sit under _artifacts, in a directory named by the first two hex digits of their
  // digest; only the file is removed, the database is not touched.
  fs::remove(dir.data + "/_artifacts/" + hex.substr(0, 2) + "/" + hex);
  auto r = get(build_url(b) + "/f/bin/hello");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal server error\n");
  // The exception is written to the server's output, while the client sees only the fixed text.
  EXPECT_TRUE(contains(server->output(), "Unexpected exception from the user's handler: ")) << server->output();
}

TEST_F(Browse, LatestRedirectsKeepTheRestOfThePathButNotTheQuery) {
  const auto& deb = upload(success("hello", "debian-12", {{"bin/x.hvt", "a"}}, days_ago(2)));
  const auto& ubu = upload(success("hello", "ubuntu-24", {{"bin/x.hvt", "b"}}, days_ago(1)));
  upload(record("broken", "debian-12", days_ago(1), days_ago(1), vardek::Exited{2}, {}));
  const std::string d = "/job/hello/build/" + base::to_string(deb.uuid);
  const std::string u = "/job/hello/build/" + base::to_string(ubu.uuid);
  struct Case {
    std::string target;
    std::string location;
  };
  // Without a platform, latest is the newest successful build on any platform, ubu; the rest of
  // the path is appended as sent, %20 included, a lone trailing slash adds nothing, and the query
  // never reaches the location.
  const std::vector<Case> cases = {
      {"/job/hello/build/latest", u},
      {"/job/hello/build/latest/", u},
      {"/job/hello/build/latest?platform=debian-12", d},
      {"/job/hello/build/latest/f/bin/x.hvt?platform=debian-12", d + "/f/bin/x.hvt"},
      {"/job/hello/build/latest/f/bin/x%20y.hvt", u + "/f/bin/x%20y.hvt"},
      {"/job/hello/build/latest/console", u + "/console"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    // 307 tells the client to repeat the request with the same method.
    EXPECT_EQ(r.status, 307) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
  // A job with only a failed build, an unknown job, and a platform with no builds have no latest
  // to go to.
  for (const std::string& target : std::vector<std::string>{"/job/broken/build/latest", "/job/nobody/build/latest/f/x",
                                                            "/job/hello/build/latest?platform=plan9"})
    expect_not_found_page(get(target), target);
}

TEST_F(Browse, MainBinaryAndHashRedirectToTheBuild) {
  const auto& ok = upload(success("hello", "debian-12", {{"bin/hello world", "exe"}, {"notes", "n"}}));
  const auto& failed = upload(record("hello", "debian-12", days_ago(1), days_ago(1), vardek::Exited{1}, {}));
  const std::string uuid = base::to_string(ok.uuid);
  // A 302 to the main binary's download; the space in its file name is percent-encoded in the
  // location.
  auto main = get("/job/hello/build/" + base::to_string(ok.uuid) + "/main-binary");
  EXPECT_EQ(main.status, 302);
  EXPECT_EQ(main.header("location"), "/job/hello/build/" + uuid + "/f/bin/hello%20world");
  EXPECT_EQ(main.body, "");
  // A failed build has no main binary to redirect to.
  expect_not_found_page(get(build_url(failed) + "/main-binary"), build_url(failed) + "/main-binary");

  const std::string hex = sha256_hex("n");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex is accepted and other query parameters may come first; the redirect goes to the
  // build holding a file with that digest, here the notes file.
  for (const std::string& target :
       std::vector<std::string>{"/hash?sha256=" + hex, "/hash?sha256=" + upper, "/hash?x=1&sha256=" + hex}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 302) << target;
    EXPECT_EQ(r.header("location"), "/job/hello/build/" + uuid) << target;
  }
  // An unknown digest, one hex digit short, or non-hex text gives the not-found page.
  for (const std::string& target : std::vector<std::string>{"/hash?sha256=" + sha256_hex("unknown"),
                                                            "/hash?sha256=" + hex.substr(1), "/hash?sha256=zz"})
    expect_not_found_page(get(target), target);
}

TEST_F(Browse, ExpiredJobsShowOnlyOnAllBuildsAndJobsWithoutBinariesNowhere) {
  upload(success("fresh", "debian-12", {{"bin/fresh", "f"}}, days_ago(1)));
  upload(success("stale", "debian-12", {{"bin/stale", "s"}}, days_ago(40)));
  // One platform current, one expired: only the current one is listed.
  upload(success("mixed", "debian-12", {{"bin/mixed", "m1"}}, days_ago(45)));
  upload(success("mixed", "ubuntu-24", {{"bin/mixed", "m2"}}, days_ago(2)));
  upload(record("broken", "debian-12", days_ago(1), days_ago(1), vardek::Exited{1}, {}));
  upload(record("broken", "freebsd-14", days_ago(1), days_ago(1), vardek::Exited{1}, {}));
  // A job's index row links to /job/<name>/ with a trailing slash; a platform's own link goes
  // through ?platform=.
  auto listed = [&](const std::string& page, const std::string& job) {
    return contains(page, "<a href=\"/job/" + job + "/\" class=\"link font-bold\">" + job + "</a>");
  };
  const std::string active = get("/").body;
  const std::string all = get("/all-builds").body;
  EXPECT_TRUE(listed(active, "fresh"));
  // Forty days old is past the default expiry, so stale is only on the all-builds page.
  EXPECT_FALSE(listed(active, "stale"));
  EXPECT_TRUE(listed(all, "stale"));
  EXPECT_TRUE(listed(active, "mixed"));
  EXPECT_FALSE(contains(active, "/job/mixed?platform=debian-12\"")) << active;
  EXPECT_TRUE(contains(all, "/job/mixed?platform=debian-12\""));
  // A job with only failed builds has no binary to show and is left off both pages.
  EXPECT_FALSE(listed(active, "broken"));
  EXPECT_FALSE(listed(all, "broken"));
  EXPECT_TRUE(contains(active, "<a href=\"/all-builds\" class=\"link font-semibold\">View All Jobs</a>"));
  EXPECT_TRUE(contains(all, "<a href=\"/\" class=\"link font-semibold\">View Active Jobs</a>"));
  // Once per platform and page.
  const std::string out = server->output();
  std::size_t warnings = 0;
  // Two platforms times two pages give the four warnings; only the first server's output is read,
  // before the others start.
  const std::string warning = "[WARNING] [vardek-web] Job without builds: broken\n";
  // Each search restarts one character after the last hit, so each warning is counted once.
  for (auto at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 4u) << out;

  // 0 days is "infinite": nothing expires.
  harness::Server forever(dir, {"--expired-jobs", "0"});
  const std::string unfiltered = forever.get("/").body;
  EXPECT_TRUE(listed(unfiltered, "stale"));
  EXPECT_TRUE(contains(unfiltered, "/job/mixed?platform=debian-12\""));
  EXPECT_TRUE(contains(unfiltered, "View All Jobs"));
  // At 44 days the 40-day-old stale job is current again while mixed's 45-day-old build still
  // expires; at 46 that build is listed too.
  harness::Server strict(dir, {"--expired-jobs", "44"});
  const std::string narrow = strict.get("/").body;
  EXPECT_TRUE(listed(narrow, "stale"));
  EXPECT_FALSE(contains(narrow, "/job/mixed?platform=debian-12\""));
  harness::Server loose(dir, {"--expired-jobs", "46"});
  EXPECT_TRUE(contains(loose.get("/").body, "/job/mixed?platform=debian-12\""));
}

TEST_F(Browse, IndexRowShowsTheLatestBuildPerPlatform) {
  // Started at a fixed time but finished yesterday, so the job is current; the row shows a
  // 1001-byte binary and a synopsis that needs escaping.
  const auto& b =
      upload(record("hello", "debian-12", at(2024, 5, 1, 10, 20, 30), days_ago(1), vardek::Exited{0},
                    {{"bin/hello", std::string(1001, 'x')}, {"opam-switch", switch_export("hello", "Hi <there>")}}));
  const std::string page = get("/all-builds").body;
  const std::string uuid = base::to_string(b.uuid);
  EXPECT_TRUE(contains(page, "<title>Reproducible OPAM builds</title>"));
  EXPECT_TRUE(contains(page, "<h1 class=\"text-4xl font-bold\">Reproducible OPAM Builds</h1>"));
  EXPECT_TRUE(contains(page, "<a href=\"/job/hello/\" class=\"link font-bold\">hello</a><br>Hi &lt;there&gt;</div>"));
  // The mark before the platform link carries the result, exited 0, as its title.
  EXPECT_TRUE(contains(page,
                       "<span class=\"text-primary-500 cursor-pointer\" title=\"exited 0\">\u2611</span>"
                       "<a href=\"/job/hello?platform=debian-12\" class=\"link font-medium\">debian-12</a>"));
  // The row shows the build's start with a Z suffix, not its finish.
  EXPECT_TRUE(contains(page, "<div class=\"text-gray-300\"><a href=\"/job/hello/build/" + uuid +
                                 "\" class=\"link\">2024-05-01 10:20:30Z</a></div>"));
  EXPECT_TRUE(contains(page, "<div class=\"\"><div><a href=\"/job/hello/build/" + uuid +
                                 "/f/bin/hello\" class=\"link\">Download hello (1.01kB)</a><br><p class=\"wrap\">"
                                 "SHA256:" +
                                 sha256_hex(std::string(1001, 'x')) + "</p></div></div>"));
  // Parts in order: header, sections, failed builds, all/active.
  const std::vector<std::string> order = {"Execution Environments", ">Packages</h2>", "View Latest Failed Builds",
                                          "View Active Jobs"};
  // Each part must come after the one before; last starts at 0, so even the first part may not sit
  // at the very start of the page.
  std::size_t last = 0;
  for (const auto& part : order) {
    const auto at = page.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    EXPECT_GT(at, last) << part;
    last = at;
  }
}

TEST_F(Browse, JobPageShowsReadmeSafelyAndSwitchesLists) {
  upload(success("hello", "debian-12", {{"bin/hello", "x"}}));
  upload(
      success("documented", "debian-12",
              {{"bin/doc", "d"}, {"README.md", "# Title\n\n<script>alert(1)</script>\n\n[x](javascript:alert(1))\n"}}));
  // Without a platform the title keeps a trailing space where the platform would go; a job without
  // a README shows no README heading, yet the back-to-readme link is present.
  const std::string plain = get("/job/hello").body;
  EXPECT_TRUE(contains(plain, "<title>Job hello </title>"));
  EXPECT_TRUE(contains(plain, "<h1 class=\"text-4xl font-bold\">Job hello </h1>"));
  EXPECT_FALSE(contains(plain, "README"));
  EXPECT_TRUE(contains(plain, "<a href=\"#readme\" class=\"link\">Back to readme</a>"));
  EXPECT_TRUE(
      contains(plain, "<p>Including failed builds <a href=\"/job/hello/failed\" class=\"link-red\">here</a>.</p>"));
  // Third crumb: empty, the job's own link.
  EXPECT_TRUE(contains(plain, "<li><a href=\"/job/hello\" class=\"link\"></a></li>"));

  // The failed listing with a platform links back to the listing without failures for that
  // platform.
  const std::string filtered = get("/job/hello/failed?platform=debian-12").body;
  EXPECT_TRUE(contains(filtered, "<title>Job hello on debian-12</title>"));
  EXPECT_TRUE(contains(filtered,
                       "<p>Excluding failed builds <a href=\"/job/hello?platform=debian-12\" "
                       "class=\"link\">here</a>.</p>"));

  const std::string doc = get("/job/documented").body;
  EXPECT_TRUE(contains(doc,
                       "<h2 id=\"readme\" class=\"text-2xl font-bold\">README</h2>"
                       "<a href=\"#builds\" class=\"link\">Skip to builds</a>"));
  // The README's raw HTML block becomes a comment and no javascript: URL survives, while the
  // heading is still rendered with an h3 tag.
  const std::string article = between(doc, "<article class=\"p-4\">", "</article>");
  EXPECT_TRUE(contains(article, "<h3")) << article;
  EXPECT_TRUE(contains(article, "<!-- CommonMark HTML block omitted -->")) << article;
  EXPECT_FALSE(contains(article, "<script>")) << article;
  EXPECT_FALSE(contains(article, "javascript:")) << article;
  EXPECT_LT(doc.find("id=\"readme\""), doc.find("id=\"builds\""));
}

TEST_F(Browse, ReadmesAboveTheBoundAreShownAsText) {
  // The server is restarted with a 64-byte README limit before any upload, the first one stopped
  // before the second starts.
  server.reset();
  server = std::make_unique<harness::Server>(dir, std::vector<std::string>{"--max-readme-size", "64"});
  const std::string small = "# Small\n\n*fits*\n";
  // Large is over the limit: "# Large <b>&</b>\n\n" alone is 18 bytes before the 64 x's, while
  // small is 16 bytes.
  const std::string large = "# Large <b>&</b>\n\n" + std::string(64, 'x') + "\n";
  upload(success("small", "debian-12", {{"bin/s", "s"}, {"README.md", small}}));
  upload(success("large", "debian-12", {{"bin/l", "l"}, {"README.md", large}}));
  const std::string rendered = between(get("/job/small").body, "<article class=\"p-4\">", "</article>");
  EXPECT_TRUE(contains(rendered, "<em>fits</em>")) << rendered;
  // Twice: the second view comes from the memo of rendered READMEs.
  for (int view = 0; view < 2; ++view) {
    // Fetched through the failed listing, which shows the README too, escaped inside pre after a
    // note naming the limit.
    const std::string article = between(get("/job/large/failed").body, "<article class=\"p-4\">", "</article>");
    EXPECT_EQ(article, "<p>This README is larger than 64B and is shown as plain text.</p><pre># Large &lt;b&gt;&amp;&lt;/b&gt;\n\n" +
                           std::string(64, 'x') + "\n</pre>");
  }
}

TEST_F(Browse, BuildPageOfASuccessfulUnikernel) {
  const auto& b =
      upload(record("uni", "debian-12", at(2024, 5, 1, 10, 20, 30), at(2024, 5, 1, 10, 22, 31), vardek::Exited{0},
                    {{"bin/uni.hvt", unikernel("a\"b\\c")}, {"uni.hvt.debug", "dbg"}, {"opam-switch", "sw"}}));
  const std::string uuid = base::to_string(b.uuid);
  const std::string page = get(build_url(b)).body;
  EXPECT_TRUE(contains(page, "<title>Job uni 2024-05-01 10:20:30Z</title>"));
  EXPECT_TRUE(contains(page, "<h2 id=\"build\" class=\"text-2xl font-bold\">Build 2024-05-01 10:20:30Z</h2>"));
  // 10:20:30 to 10:22:31 is 121 seconds, shown as 2min1s.
  EXPECT_TRUE(contains(page, "<td>debian-12</td><td>2min1s.</td><td>exited 0</td>"));
  EXPECT_TRUE(
      contains(page, "<a href=\"/job/uni/build/" + uuid + "/console\" class=\"link\">Console output --&gt;</a>"));
  EXPECT_TRUE(contains(page, "<a href=\"/job/uni/build/" + uuid + "/script\" class=\"link\">Build script --&gt;</a>"));
  // The device sentence sits under the main binary only.
  EXPECT_TRUE(contains(page, sha256_hex(unikernel("a\"b\\c")) +
                                 "</code><br>with block devices \"disk\", and net devices \"a\\\"b\\\\c\"</dd>"))
      << page;
  // The first and last occurrence coincide, so the sentence appears once.
  EXPECT_EQ(page.find("with block devices"), page.rfind("with block devices"));
  // No other build shares its input, so the reproduced list is empty and nothing is flagged as not
  // reproducible.
  EXPECT_TRUE(contains(page,
                       "<h3 class=\"text-xl font-bold my-2\">Reproduced by 0 builds</h3>"
                       "<ul class=\"list-disc list-inside\"></ul>"));
  EXPECT_FALSE(contains(page, "not reproducible!"));
  // The build is its own latest: no entry under the heading.
  EXPECT_TRUE(contains(page,
                       "Comparisons with other builds on the same platform</h3>"
                       "<ul class=\"list-disc list-inside\"></ul>"));
  // Both visualisations are framed from the build's own URLs.
  EXPECT_TRUE(contains(page, "src=\"/job/uni/build/" + uuid + "/vizdependencies\" title=\"Opam dependencies\""));
  EXPECT_TRUE(contains(page, "src=\"/job/uni/build/" + uuid + "/viztreemap\" title=\"Binary dissection\""));
}

TEST_F(Browse, BuildPageOfAFailedBuildHasNoReproducibilitySections) {
  // Started at the default hour 12 and finished a second later, hence 1s; a Msg result is shown as
  // execution aborted with its text.
  const auto& b = upload(record("hello", "debian-12", at(2024, 5, 1), at(2024, 5, 1, 12, 0, 1),
                                vardek::Msg{"out of disk"}, {{"partial.log", "12345"}}));
  const std::string page = get(build_url(b)).body;
  EXPECT_TRUE(contains(page, "<td>debian-12</td><td>1s.</td><td>execution aborted: out of disk</td>"));
  EXPECT_TRUE(contains(page, "Build artifacts"));
  // Artifact sizes are shown in bytes with a B suffix.
  EXPECT_TRUE(contains(page, "<code>partial.log (5B)</code>"));
  for (const std::string& absent :
       std::vector<std::string>{"Reproduced by", "not reproducible", "Comparisons with other", "viztreemap",
                                "vizdependencies", "<iframe"})
    EXPECT_FALSE(contains(page, absent)) << absent;
  // Neither input was uploaded: a note stands where each frame would be.
  EXPECT_TRUE(contains(page, "No dependency graph: this build has no opam-switch."));
  EXPECT_TRUE(contains(page, "No binary dissection: this build has no debug file of its main binary."));
}

TEST_F(Browse, BuildPageListsReproductionsAndNeighbours) {
  // Builds given the same switch text count as the same input below, and sw2 as a different one;
  // the binary varies separately.
  auto with_input = [](const std::string& switch_text, const std::string& binary) {
    return std::vector<vardek::output_file>{{"bin/hello", binary},
                                            {"opam-switch", switch_text},
                                            {"build-environment", "PATH=/bin\n"},
                                            {"system-packages", "gmp-6\n"}};
  };
  const auto& a = upload(success("hello", "debian-12", with_input("sw1", "bin1"), days_ago(5)));
  const auto& same = upload(success("hello", "debian-12", with_input("sw1", "bin1"), days_ago(4)));
  const auto& other_input = upload(success("hello", "debian-12", with_input("sw2", "bin1"), days_ago(3)));
  const auto& differs = upload(success("hello", "debian-12", with_input("sw1", "bin2"), days_ago(2)));
  // Viewed from same: a and other_input share its binary bin1, with the same and a different
  // input; differs shares its input with bin2 and is both the newest build and the next one with a
  // different output; no earlier build has a different output.
  const std::string page = get(build_url(same)).body;
  auto compare = [&](const vardek::exec& left) {
    // Comparison links put the other build first and the viewed one second.
    return "/compare/" + base::to_string(left.uuid) + "/" + base::to_string(same.uuid);
  };
  // Builds with the same output count whatever their input: a and other_input.
  EXPECT_TRUE(contains(page, "Reproduced by 2 builds</h3>")) << page;
  EXPECT_TRUE(contains(page, "<li>on debian-12, same input, <a href=\"" + build_url(a) + "\" class=\"link\">"));
  EXPECT_TRUE(
      contains(page, "<li>on debian-12, different input, <a href=\"" + compare(other_input) + "\" class=\"link\">"));
  EXPECT_TRUE(contains(page, "Same input, different output (not reproducible!)</h3>"));
  EXPECT_TRUE(contains(page, "<li>on debian-12, <a href=\"" + compare(differs) + "\" class=\"link-red\">"));
  EXPECT_TRUE(contains(page, "<li>Latest build <a href=\"" + compare(differs) + "\" class=\"link\">"));
  EXPECT_TRUE(contains(page, "<li>Later build with different output <a href=\"" + compare(differs) + "\""));
  EXPECT_FALSE(contains(page, "Earlier build with different output"));
}

TEST_F(Browse, FailedBuildsPagesThroughTheList) {
  // With no failures the page says so instead of listing.
  EXPECT_TRUE(contains(get("/failed-builds").body,
                       "<h1 class=\"text-4xl font-bold\">No failed builds to list</h1>"
                       "<p>\U0001F973</p>"));
  std::vector<vardek::exec> failures;
  // 25 failures cycling through three jobs and two platforms, each exiting with i + 1, with one
  // day added to the start for each i.
  for (int i = 0; i < 25; ++i)
    failures.push_back(upload(record("job" + std::to_string(i % 3), i % 2 ? "debian-12" : "freebsd-14",
                                     at(2024, 1, 1 + i), at(2024, 1, 1 + i, 13), vardek::Exited{i + 1}, {})));
  // Counts list items by their class, restarting each search one character on.
  auto items = [](const std::string& page) {
    std::size_t n = 0;
    for (auto at = page.find("<li class=\"py-2\">"); at != std::string::npos;
         at = page.find("<li class=\"py-2\">", at + 1))
      ++n;
    return n;
  };
  struct Case {
    std::string query;
    int status;
    std::size_t listed;
    std::string next;  // or the 400's text
  };
  // 0x10 reads as 16, so from start 5 sixteen of the remaining 20 show and the next page starts at
  // 21; 1_0 reads as 10, so from start 20 only five remain yet the next link still offers 10 from
  // 30. Odd i are on debian-12, 12 of 25, fewer than the default 20, and the next link is still
  // offered. A negative, non-numeric or 2^63 count is refused, as is a negative start; count is
  // checked before the empty start.
  const std::vector<Case> cases = {
      {"", 200, 20, "View the next 20 failed builds <a href=\"/failed-builds?count=20&amp;start=20\""},
      {"?count=0x10&start=5", 200, 16, "View the next 16 failed builds <a href=\"/failed-builds?count=16&amp;start=21\""},
      {"?count=1_0&start=20", 200, 5, "View the next 10 failed builds <a href=\"/failed-builds?count=10&amp;start=30\""},
      {"?platform=debian-12", 200, 12, "count=20&amp;start=20"},
      {"?count=-1", 400, 0, "Bad request: count must be a whole number, 0 or more\n"},
      {"?count=abc&start=", 400, 0, "Bad request: count must be a whole number, 0 or more\n"},
      {"?count=9223372036854775808", 400, 0, "Bad request: count must be a whole number, 0 or more\n"},
      {"?count=5&start=-20", 400, 0, "Bad request: start must be a whole number, 0 or more\n"},
  };
  for (const auto& c : cases) {
    const auto answer = server->get("/failed-builds" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(items(answer.body), c.listed) << c.query;
    EXPECT_TRUE(contains(answer.body, c.next)) << c.query << answer.body;
  }
  // Newest first: the last upload leads.
  const auto& newest = failures.back();
  EXPECT_TRUE(contains(get("/failed-builds?count=1").body,
                       "<li class=\"py-2\"><span class=\"text-secondary-500 cursor-pointer\" title=\"exited 25\">"
                       "\u2612</span> job0 on freebsd-14 <a href=\"" +
                           build_url(newest) + "\" class=\"link\">2024-01-25 12:00:00Z</a> exited 25</li>"));
}

TEST_F(Browse, ExecGivesBackTheUploadRecord) {
  auto e = success("hello", "debian-12", {{"bin/hello", "x"}, {"notes", "n"}, {"README.md", "# hi\n"}});
  upload(e);
  auto r = get(build_url(e) + "/exec");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  // The body is the exec record encoding, decoded back into an exec.
  auto decoded = vardek::asn::decode_exec(r.body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->uuid, e.uuid);
  EXPECT_EQ(decoded->job, e.job);
  EXPECT_EQ(decoded->console, e.console);
  ASSERT_FALSE(decoded->data.empty());
  // README.md comes back first although it was uploaded third.
  EXPECT_EQ(decoded->data.front(), (vardek::output_file{"README.md", "# hi\n"}));
  const std::string unknown = "/job/hello/build/" + base::to_string(base::uuid_v4()) + "/exec";
  expect_not_found_page(get(unknown), unknown);
}

TEST_F(Browse, VisualisationsComeFromTheCache) {
  const auto& b = upload(success("hello", "debian-12", {{"bin/hello", "x"}, {"opam-switch", "switch"}}));
  const std::string url = build_url(b) + "/vizdependencies";
  // Never rendered: the frame's own page, and no server failure.
  auto missing_cache = get(url);
  // Without a cached rendering the frame gets its own not-found page, framable by the site, not
  // the site's not-found page.
  EXPECT_EQ(missing_cache.status, 404);
  EXPECT_EQ(missing_cache.header("content-type"), kHtml);
  EXPECT_TRUE(contains(missing_cache.body, "<title>Visualization not found</title>"));
  EXPECT_TRUE(contains(missing_cache.header("content-security-policy"), "frame-ancestors 'self'"));

  const std::string html = "<html>graph</html>";
  // The cache keys a dependency graph by the hex digest of the build's opam-switch contents.
  fs::create_directories(dir.data + "/_cache/dependencies_1");
  fs::create_directories(dir.data + "/_cache/treemap_2");
  harness::write_file(dir.data + "/_cache/dependencies_1/" + sha256_hex("switch") + ".html", html);
  auto r = get(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), kHtml);
  EXPECT_EQ(r.body, html);
  EXPECT_EQ(r.header("etag"), "\"" + sha256_hex(html) + "\"");
  EXPECT_EQ(get_if_none_match(url, r.header("etag")).status, 304);
  // The build page frames it; its scripts run in a sandbox.
  EXPECT_EQ(r.header("content-security-policy"), "sandbox allow-scripts; frame-ancestors 'self'");
  EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN");
  // No debug file among the artifacts: nothing to key the treemap.
  expect_not_found_page(get(build_url(b) + "/viztreemap"), build_url(b) + "/viztreemap");
}

TEST_F(Browse, AnUnreadableVisualisationCacheIsAServerError) {
  const auto& b = upload(success("hello", "debian-12", {{"bin/hello", "x"}, {"opam-switch", "switch"}}));
  // A plain file where the cache directory belongs makes the lookup fail, which the server answers
  // with 500 rather than 404.
  harness::write_file(dir.data + "/_cache", "a file where the cache directory belongs");
  auto r = get(build_url(b) + "/vizdependencies");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal server error\n");
}

TEST_F(Browse, UnknownJobsAndBuildsGiveTheNotFoundPage) {
  const auto& b = upload(success("hello", "debian-12", {{"bin/hello", "x"}}));
  const std::string unknown = base::to_string(base::uuid_v4());
  // An unknown job, an unknown or malformed build id, and a file path left empty after /f/ each
  // give the not-found page.
  for (const std::string& target : std::vector<std::string>{
           "/job/nobody", "/job/nobody/failed", "/job/hello/build/" + unknown,
           "/job/hello/build/" + unknown + "/script", "/job/hello/build/" + unknown + "/main-binary",
           "/job/hello/build/not-a-uuid", build_url(b) + "/f/"})
    expect_not_found_page(get(target), target);
}

// A build is found under its own job only, whatever is asked of it.
TEST_F(Browse, ABuildUnderAnotherJobsNameIsNotFound) {
  const auto& b = upload(success("hello", "debian-12", {{"bin/hello", "x"}, {"opam-switch", "switch"}}));
  upload(success("other", "debian-12", {{"bin/other", "y"}}));
  const std::string uuid = base::to_string(b.uuid);
  struct Case {
    std::string suffix;
    int own;  // the status under the build's own job
  };
  // Each suffix is answered under the build's own job and gives the not-found page under any other
  // job, known or not.
  const std::vector<Case> cases = {
      {"", 200},       {"/f/bin/hello", 200}, {"/script", 200},          {"/console", 200},
      {"/exec", 200},  {"/main-binary", 302}, {"/vizdependencies", 404},  // the frame's own page: not rendered yet
  };
  for (const auto& k : cases) {
    auto own = get("/job/hello/build/" + uuid + k.suffix);
    EXPECT_EQ(own.status, k.own) << k.suffix;
    EXPECT_FALSE(contains(own.body, "<title>Page not found</title>")) << k.suffix;
    for (const std::string job : {"other", "nobody"}) {
      const std::string target = "/job/" + job + "/build/" + uuid + k.suffix;
      expect_not_found_page(get(target), target);
    }
  }
}

TEST_F(Browse, JobNamesNeedingEncodingAreReachableThroughTheirLinks) {
  const auto& b = upload(success("a b", "debian-12", {{"bin/x", "x"}}));
  const std::string uuid = base::to_string(b.uuid);
  // The job "a b" is reached with its space percent-encoded, and the links and the latest redirect
  // keep that encoding.
  auto job_page = get("/job/a%20b");
  EXPECT_EQ(job_page.status, 200);
  EXPECT_TRUE(contains(job_page.body, "<title>Job a b </title>"));
  EXPECT_TRUE(contains(job_page.body, "<a href=\"/job/a%20b/build/" + uuid + "\" class=\"link\">"));
  EXPECT_EQ(get("/job/a%20b/build/" + uuid).status, 200);
  auto latest = get("/job/a%20b/build/latest");
  EXPECT_EQ(latest.status, 307);
  EXPECT_EQ(latest.header("location"), "/job/a%20b/build/" + uuid);
}

// Every job's link on the index reaches that job's own page, whatever its
// name holds.
TEST_F(Browse, IndexLinksReachEachJobWhateverItsName) {
  // p%41q is encoded as p%2541q, so it cannot decode to the separate job pAq; + is left as is and
  // not read as a space.
  const std::vector<std::pair<std::string, std::string>> jobs{
      {"p%41q", "/job/p%2541q/"}, {"a b", "/job/a%20b/"}, {"c+d", "/job/c+d/"}, {"pAq", "/job/pAq/"}};
  for (const auto& [name, href] : jobs) upload(success(name, "debian-12", {{"bin/x", name}}));
  const std::string index = get("/").body;
  for (const auto& [name, href] : jobs) {
    EXPECT_TRUE(contains(index, "<a href=\"" + href + "\" class=\"link font-bold\">")) << name;
    auto page = get(href);
    EXPECT_EQ(page.status, 200) << name;
    EXPECT_TRUE(contains(page.body, "<title>Job " + name + " </title>")) << name;
  }
}

}  // namespace
