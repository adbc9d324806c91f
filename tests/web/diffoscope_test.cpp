// The diffoscope worker with stub programs (shell scripts written here):
// what it leaves in the report directory, and its queue.
#include "web/diffoscope.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "model/diffoscope_store.hpp"
#include "model/layout.hpp"
#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace dif = vardek_web::diffoscope;
using namespace std::chrono_literals;

const std::string L(32, '\x11'), R(32, '\x22');

struct Worker : ::testing::Test {
  harness::TempDir work;
  std::string dir = work / "reports";
  std::string stem = model::diffoscope_stem(L, R);

  std::string stub(const std::string& body) const {
    const std::string path = work / "diffoscope";
    harness::write_file(path, "#!/bin/sh\necho run >> " + work / "runs" + "\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  dif::Config config(const std::string& program) const {
    dif::Config c;
    c.program = program;
    c.timeout = 5s;
    c.max_report_size = 1024;
    return c;
  }
  dif::Job job() const { return {L, R, "l", "r", work.path()}; }
  std::size_t runs() const {
    if (!fs::exists(work / "runs")) return 0;
    const std::string text = harness::read_file(work / "runs");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Worker, WhatARunLeaves) {
  struct Case {
    std::string what;
    std::string body;  // of the stub; $2 is the report's temporary path
    dif::Found::State state;
    std::string reason;  // part of it
  };
  const std::vector<Case> cases{
      {"a report", "echo '<html>diff</html>' > \"$2\"; exit 1", dif::Found::State::Ready, ""},
      {"no report", "exit 1", dif::Found::State::Failed, "wrote no report"},
      {"identical after all", "exit 0", dif::Found::State::Failed, "found no differences"},
      {"too large", "head -c 4000000 /dev/zero > \"$2\"; exit 1", dif::Found::State::Failed, "larger than"},
      {"a crash", "echo boom >&2; kill -SEGV $$", dif::Found::State::Failed, "killed by signal 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    dif::produce(config(stub(c.body)), dir, job());
    const auto found = dif::find(dir, stem, 1h);
    EXPECT_EQ(found.state, c.state);
    EXPECT_NE(found.reason.find(c.reason), std::string::npos) << found.reason;
    const std::string kept = stem + (c.state == dif::Found::State::Ready ? ".html" : ".failed");
    EXPECT_EQ(names(), std::vector<std::string>{kept}) << "no temporary file stays";
  }
  // A failure is forgotten after its time; a later report replaces it.
  EXPECT_EQ(dif::find(dir, stem, 0s).state, dif::Found::State::Absent);
  dif::produce(config(stub("echo '<html>diff</html>' > \"$2\"; exit 1")), dir, job());
  EXPECT_EQ(names(), std::vector<std::string>{stem + ".html"});
}

TEST_F(Worker, QueuesAPairOnceAndNeverRunsItAgainOnceDone) {
  auto c = config(stub("sleep 0.3; echo '<html/>' > \"$2\"; exit 1"));
  c.queue_size = 1;
  dif::Service service(c, dir);
  EXPECT_EQ(service.submit(job()), dif::Submitted::Queued);
  // Queued or running, the pair is not queued again.
  EXPECT_EQ(service.submit(job()), dif::Submitted::Pending);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (dif::find(dir, stem, 1h).state != dif::Found::State::Ready && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(dif::find(dir, stem, 1h).state, dif::Found::State::Ready);
  // Asked for again (a request that looked just before the rename): the
  // worker finds the report and runs nothing. It lets go of the pair just
  // after renaming its report.
  auto again = service.submit(job());
  for (int i = 0; i < 500 && again == dif::Submitted::Pending; ++i) {
    std::this_thread::sleep_for(10ms);
    again = service.submit(job());
  }
  EXPECT_EQ(again, dif::Submitted::Queued);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs(), 1u);
}

}  // namespace
