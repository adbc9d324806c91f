// Diffoscope reports through the real server: Debian's diffoscope on two
// builds whose binaries differ in a few bytes, and stub programs (shell
// scripts written here) for the queue, the time limit and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/e2e/db_store.hpp"

namespace {

using db_store::record;
using db_store::sha256;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the first report test runs this installed program; the others use stub scripts.
constexpr const char* real_diffoscope = "/usr/bin/diffoscope";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Splits on '\n'; a trailing newline yields no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// 128 bytes; the right one differs at 0x25 and 0x26.
std::string left_binary() {
  // Bytes cycle through 0..63 twice, so offsets 0x25 and 0x26 fall in the hexdump row that starts
  // at 0x20.
  std::string b;
  for (int i = 0; i < 128; ++i) b.push_back(static_cast<char>(i % 64));
  return b;
}
std::string right_binary() {
  std::string b = left_binary();
  b[0x25] = '\xff';
  b[0x26] = '\xee';
  return b;
}

// The same inputs, so that each build lists the other as not reproducible.
std::vector<vardek::output_file> inputs(std::vector<vardek::output_file> extra = {}) {
  // The extra files follow the three shared ones. Both builds get the same three, which is what
  // makes the server pair them as same input.
  std::vector<vardek::output_file> files{{"opam-switch", "opam-version: \"2.0\"\nroots: [ \"hello.1.0\" ]\n"
                                                         "installed: [ \"hello.1.0\" ]\n"},
                                         {"build-environment", "HOME=/root\n"},
                                         {"system-packages", "libc-2.36\n"}};
  files.insert(files.end(), extra.begin(), extra.end());
  return files;
}

// Sorted entry names. A missing directory or an error stops the walk and returns what was
// gathered, without throwing.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Before each test, two builds of "hello" are uploaded to a fresh store and TMPDIR is pointed into
// the work directory; TearDown puts TMPDIR back.
struct Diffoscope : ::testing::Test {
  db_store::Store store;
  harness::TempDir work;  // stub programs and what they record
  // Both builds hold "same.txt" alike, "notes.txt" and "a.txt".."c.txt"
  // differently; only the left one has "only-left.txt".
  vardek::exec left = record("hello", 0, 5, left_binary(),
                             inputs({{"same.txt", "same"}, {"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"},
                                     {"only-left.txt", "x"}}));
  vardek::exec right =
      record("hello", 10, 15, right_binary(), inputs({{"same.txt", "same"}, {"a.txt", "a2"}, {"b.txt", "b2"},
                                                      {"c.txt", "c2"}}));
  // The left build comes first in the path, and the report URL is this path plus "/diffoscope".
  std::string compare = "/compare/" + base::to_string(left.uuid) + "/" + base::to_string(right.uuid);
  std::string report = compare + "/diffoscope";
  // The server caches reports here, named after the two binaries' hashes.
  std::string reports_dir = store.dir.data + "/_cache/diffoscope";

  // The servers started here make their private TMPDIRs in the work
  // directory; one stopped mid-run leaves its own there.
  std::optional<std::string> tmpdir_before;

  void SetUp() override {
    store.upload(left);
    store.upload(right);
    // The old TMPDIR is kept so TearDown can restore it, or unset it if there was none.
    if (const char* t = std::getenv("TMPDIR")) tmpdir_before = t;
    fs::create_directories(work / "tmp");
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (tmpdir_before) ::setenv("TMPDIR", tmpdir_before->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // An executable shell script in the work directory.
  std::string stub(const std::string& name, const std::string& body) const {
    const std::string path = work / name;
    harness::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Asks until the answer is no longer 202 (at most `limit`).
  static harness::Response poll(const harness::Server& server, const std::string& target,
                                std::chrono::milliseconds limit = 60s) {
    // Once the limit passes, the last answer is returned even if it is still 202, so the caller's
    // status assertion fails instead of the loop running forever.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = server.get(target);
      if (r.status != 202 || std::chrono::steady_clock::now() > until) return r;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(Diffoscope, RealReportNamesTheDifferingOffsetsAndIsServedFromTheCache) {
  harness::Server server(store.dir, {"--diffoscope", real_diffoscope});
  // The first request queues a run, answering 202 with a 5 s refresh and no-store so the
  // placeholder is not cached.
  auto first = server.get(report);
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_TRUE(has(first.body, "being computed")) << first.body;
  EXPECT_EQ(first.header("refresh"), "5");
  EXPECT_EQ(first.header("cache-control"), "no-store");

  auto done = poll(server, report);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has(done.body, "00000020:")) << "the hexdump line of the changed bytes";
  EXPECT_TRUE(has(done.body, "_artifacts/")) << "the files are named as stored";
  EXPECT_FALSE(has(done.body, store.dir.data)) << "but not by the server's own paths";
  // The report HTML is served sandboxed, with no default sources and no script source.
  const std::string policy = done.header("content-security-policy");
  EXPECT_TRUE(has(policy, "default-src 'none'")) << policy;
  EXPECT_TRUE(has(policy, "sandbox")) << policy;
  EXPECT_FALSE(has(policy, "script-src")) << policy;

  // The cache file is named by the left binary's hash, "-", and the right binary's hash, plus
  // ".html"; its content is exactly the served body.
  const std::string name = base::hex_encode(sha256(left_binary())) + "-" + base::hex_encode(sha256(right_binary()));
  EXPECT_EQ(names_in(reports_dir), std::vector<std::string>{name + ".html"}) << "no temporary file stays";
  EXPECT_EQ(harness::read_file(reports_dir + "/" + name + ".html"), done.body);

  // The comparison and both build pages link the report.
  EXPECT_TRUE(has(server.get(compare).body, "href=\"" + report + "\""));
  EXPECT_TRUE(has(server.get("/job/hello/build/" + base::to_string(right.uuid)).body, "href=\"" + report + "\""));
  // The left build's page links the reverse pair, right against left.
  const std::string reverse =
      "/compare/" + base::to_string(right.uuid) + "/" + base::to_string(left.uuid) + "/diffoscope";
  EXPECT_TRUE(has(server.get("/job/hello/build/" + base::to_string(left.uuid)).body, "href=\"" + reverse + "\""));
}

TEST_F(Diffoscope, RefusalsAndIdenticalFilesRunNothing) {
  const std::string runs = work / "runs";
  // Every run of the stub appends to `runs`, so if that file never appears, no run took place.
  const std::string program = stub("diffoscope", "echo run >> " + runs + "\nexit 2");
  harness::Server server(store.dir, {"--diffoscope", program});
  const std::string other = base::to_string(base::uuid_v4());
  struct Case {
    std::string target;
    int status;
    std::string says;
  };
  // An identical file is answered directly as identical. A file on one side only, an unknown file,
  // an empty path, a path leaving the store and an unknown build each give 404. An empty `says`
  // always matches.
  const std::vector<Case> cases{
      {report + "?path=same.txt", 200, "identical"},
      {report + "?path=only-left.txt", 404, ""},
      {report + "?path=nothing.txt", 404, ""},
      {report + "?path=", 404, ""},
      {report + "?path=../../vardek.sqlite3", 404, ""},
      {"/compare/" + base::to_string(left.uuid) + "/" + other + "/diffoscope", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = server.get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(has(r.body, c.says)) << r.body;
  }
  // The short wait gives a wrongly queued run time to write `runs`.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(runs)) << "nothing was queued";
}

TEST_F(Diffoscope, WithoutTheProgramTheRouteIsNotFoundAndNothingLinksIt) {
  // Both no --diffoscope and a program that does not exist give the same refusal, and no page
  // links the route.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--diffoscope", work / "missing"}}) {
    harness::Server server(store.dir, args);
    auto r = server.get(report);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(has(r.body, "Diffoscope reports are not enabled on this server.")) << r.body;
    auto page = server.get(compare);
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(has(page.body, "/diffoscope"));
    auto build = server.get("/job/hello/build/" + base::to_string(right.uuid));
    EXPECT_TRUE(has(build.body, "Same input, different output (not reproducible!)"));
    EXPECT_FALSE(has(build.body, "/diffoscope"));
  }
}

TEST_F(Diffoscope, AFullQueueAnswers503AndAPendingPairIsQueuedOnce) {
  // The stub touches started-<pid>, appends its pid to `runs`, then execs sleep, so the recorded
  // pid is the sleeping process.
  const std::string program = stub("diffoscope", "touch \"" + work.path() + "/started-$$\"\n"
                                                 "echo $$ >> " + work / "runs" + "\nexec sleep 30");
  auto server = std::make_unique<harness::Server>(store.dir, std::vector<std::string>{
                                                                 "--diffoscope", program, "--diffoscope-queue", "1"});
  EXPECT_EQ(server->get(report + "?path=a.txt").status, 202);
  // The worker took the first pair: the queue is empty again.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The stub touches started-<pid> before it writes `runs`: wait for both.
  while (names_in(work.path()).size() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(names_in(work.path()).size(), 4u) << "diffoscope, runs, started-<pid>, tmp";

  // With a queue of 1: b fills the queue, asking for b again answers 202 without queuing a second
  // time, and a answers 202 because it is running. c then finds the queue full and gets 503 with
  // Retry-After 60.
  EXPECT_EQ(server->get(report + "?path=b.txt").status, 202);
  EXPECT_EQ(server->get(report + "?path=b.txt").status, 202) << "already queued: not queued again";
  EXPECT_EQ(server->get(report + "?path=a.txt").status, 202) << "running";
  auto full = server->get(report + "?path=c.txt");
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(full.header("retry-after"), "60");
  EXPECT_EQ(full.header("cache-control"), "no-store");
  // Only a's run has started: b is still waiting and c was refused.
  const auto runs = lines_of(harness::read_file(work / "runs"));
  ASSERT_EQ(runs.size(), 1u);

  // A server stopped by SIGTERM runs no destructor: the run dies with it.
  server.reset();
  EXPECT_TRUE(harness::ends_soon(runs[0])) << "diffoscope outlived the server";
}

// A server killed while diffoscope runs leaves the run's temporary report
// behind; the next server removes it before serving, with or without
// diffoscope. Private TMPDIRs are shared with other servers: those go only
// once older than any run may last.
TEST_F(Diffoscope, LeftoversOfAnEarlierServerGoAtStart) {
  // Cache entries starting with '.' are the server's temporary reports.
  const auto hidden_entries = [&] {
    std::vector<std::string> hidden;
    for (const auto& name : names_in(reports_dir))
      if (name.starts_with('.')) hidden.push_back(name);
    return hidden;
  };
  {
    harness::Server killed(store.dir, {"--diffoscope", stub("diffoscope", "exec sleep 60")});
    EXPECT_EQ(killed.get(report).status, 202);
    // Waits up to about 5 s for the run's temporary report to appear.
    for (int i = 0; i < 500 && hidden_entries().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hidden_entries().size(), 1u) << "no run started";
    // kill_now ends the server without cleanup, so the hidden file stays behind.
    killed.kill_now();
  }
  // Two hours back. The aged entry has the vardek-diffoscope- prefix and an old mtime, so it must
  // go. A fresh entry with that prefix, and an old one with another name, must stay.
  const auto old = fs::file_time_type::clock::now() - 2h;
  const std::vector<std::string> aged{work / "tmp/vardek-diffoscope-Ab12Cd"};
  const std::vector<std::string> kept{work / "tmp/vardek-diffoscope-Xy98Zw", work / "tmp/other-old"};
  for (const auto* paths : {&aged, &kept})
    for (const auto& path : *paths) harness::write_file(path, "left");
  for (const auto& path : aged) fs::last_write_time(path, old);
  fs::last_write_time(work / "tmp/other-old", old);

  {
    // Even a server without diffoscope removes the hidden leftover at start.
    harness::Server without(store.dir);
    EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
  }
  // A hidden file written by hand is removed too.
  harness::write_file(reports_dir + "/.abc-123456", "");
  harness::Server server(store.dir, {"--diffoscope", stub("diffoscope", "exit 2")});
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
  for (const auto& path : aged) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path << ": fresh, or not ours";
}

TEST_F(Diffoscope, ATimedOutRunIsAFailurePageAndLeavesNoFilesBehind) {
  // The stub records its private TMPDIR, writes there, and leaves a child
  // of its own that must be killed with it.
  const std::string program = stub("diffoscope", "echo \"$TMPDIR\" > " + work / "tmpdir" + "\n"
                                                 "echo run >> " + work / "runs" + "\n"
                                                 "echo scratch > \"$TMPDIR/scratch\"\n"
                                                 "sleep 60 &\necho $! > " + work / "child" + "\n"
                                                 "echo partial > \"$2\"\nsleep 60");
  // A 1 s limit; the stub would otherwise sleep for 60 s.
  harness::Server server(store.dir, {"--diffoscope", program, "--diffoscope-timeout", "1"});
  EXPECT_EQ(server.get(report).status, 202);
  auto failed = poll(server, report, 15s);
  ASSERT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(has(failed.body, "diffoscope ran longer than 1 seconds and was stopped.")) << failed.body;
  EXPECT_EQ(failed.header("cache-control"), "no-store");

  // The stub's TMPDIR was a private vardek-diffoscope- directory, and it was removed along with
  // the scratch file.
  const std::string tmpdir = lines_of(harness::read_file(work / "tmpdir")).at(0);
  EXPECT_TRUE(has(tmpdir, "vardek-diffoscope-")) << tmpdir;
  EXPECT_FALSE(fs::exists(tmpdir)) << tmpdir;
  const std::string name = base::hex_encode(sha256(left_binary())) + "-" + base::hex_encode(sha256(right_binary()));
  // Only a ".failed" marker for the pair remains; the partial output the stub wrote is gone.
  EXPECT_EQ(names_in(reports_dir), std::vector<std::string>{name + ".failed"});
  EXPECT_TRUE(harness::ends_soon(lines_of(harness::read_file(work / "child")).at(0))) << "the run's own child was killed";

  // The failure is remembered: asking again runs nothing.
  EXPECT_EQ(server.get(report).status, 500);
  EXPECT_EQ(lines_of(harness::read_file(work / "runs")).size(), 1u);
}

TEST_F(Diffoscope, AFailingRunShowsItsReasonAndRunsConfined) {
  // The stub records its address-space limit, its network namespace and its standard input, then
  // writes to stderr and exits 2.
  const std::string program = stub("diffoscope", "ulimit -v > " + work / "memory" + "\n"
                                                 "readlink /proc/self/ns/net > " + work / "net" + "\n"
                                                 "cat > " + work / "stdin" + "\n"
                                                 "echo 'cannot read the files' >&2\nexit 2");
  // 536870912 bytes divided by 1024 is 524288 KiB, the value ulimit -v prints.
  harness::Server server(store.dir, {"--diffoscope", program, "--diffoscope-memory", "536870912"});
  EXPECT_EQ(server.get(report + "?path=a.txt").status, 202);
  auto failed = poll(server, report + "?path=a.txt", 15s);
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(has(failed.body, "exited with 2")) << failed.body;
  EXPECT_TRUE(has(failed.body, "cannot read the files")) << failed.body;
  EXPECT_EQ(harness::read_file(work / "memory"), "524288\n") << "KiB of address space";
  // The run's standard input was empty.
  EXPECT_EQ(harness::read_file(work / "stdin"), "");
  // A network namespace of its own wherever this test may make one too.
  if (harness::run({"unshare", "-Urn", "true"}).status == 0) {
    EXPECT_NE(harness::read_file(work / "net"), fs::read_symlink("/proc/self/ns/net").string() + "\n");
  }
  // The reverse direction is another report.
  const std::string reverse =
      "/compare/" + base::to_string(right.uuid) + "/" + base::to_string(left.uuid) + "/diffoscope?path=a.txt";
  // The reversed pair has no cached failure, so it is queued anew and answers 202.
  EXPECT_EQ(server.get(reverse).status, 202);
}

}  // namespace
