// The README's "Publishing builds" example, run as written against a real
// server: the commands are read from README.md itself, so that the example
// and what the programs do cannot drift apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;

// The example's server address, which the test's server replaces.
const std::string kReadmeUrl = "http://127.0.0.1:3000";
const std::string kSecret = "ci-s3cret";

// The indented code blocks of the README's section, each without its indent.
std::vector<std::string> code_blocks(const std::string& readme, const std::string& heading) {
  std::istringstream in(readme);
  std::vector<std::string> blocks;
  bool inside = false, in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == heading;
    const bool code = inside && line.rfind("    ", 0) == 0;
    if (code && !in_block) blocks.emplace_back();
    if (code) blocks.back() += line.substr(4) + "\n";
    in_block = code;
  }
  return blocks;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct ReadmeExample : ::testing::Test {
  harness::DataDir dir;
  harness::TempDir work;
  harness::Server server{dir};

  void SetUp() override {
    // What the example's build commands expect to find: a Makefile that
    // makes hello.hvt, and the build script of the offline example.
    harness::write_file(work / "Makefile", "hello.hvt:\n\tprintf 'hello unikernel' > hello.hvt\n");
    harness::write_file(work / "build.sh", "#!/bin/sh\nset -e\nmkdir -p output/bin\nprintf 'hello' > output/bin/hello.hvt\n");
    ::chmod((work / "build.sh").c_str(), 0755);
  }

  // Runs the commands in the work directory with the built programs first
  // on PATH, as an operator's shell would, stopping at the first failure.
  harness::Run shell(const std::string& commands, const std::string& input = "") const {
    const std::string bin = fs::path(harness::binary("vardek-db")).parent_path().string();
    return harness::run({"sh", "-e", "-c", "cd \"$1\"\n" + commands, "sh", work.path()},
                        {.env = {{"PATH", bin + ":" + std::getenv("PATH")},
                                 {"VARDEK_WEB_DATADIR", dir.data},
                                 {"CI_SECRET", kSecret}},
                         .unset_env = {"VARDEK_URL", "VARDEK_PASSWORD", "VARDEK_WEB_CACHEDIR"},
                         .input = input});
  }

  harness::Response get(const std::string& target, bool json = false) const {
    harness::RequestOptions opts;
    if (json) opts.headers.emplace_back("Accept", "application/json");
    return server.get(target, opts);
  }
};

TEST_F(ReadmeExample, PublishingBuildsWorksAsWritten) {
  auto blocks = code_blocks(harness::read_file(VARDEK_SOURCE_DIR "/README.md"), "## Publishing builds");
  ASSERT_GE(blocks.size(), 2u) << "the server's commands, then the build host's";

  // The server's side: a restricted user granted a job that has no build yet.
  auto granted = shell(blocks.front(), kSecret + "\n");
  ASSERT_EQ(granted.status, 0) << blocks.front() << granted.out << granted.err;

  // A job without builds yet is on no list, and its own pages are empty.
  for (const std::string target : {"/", "/all-builds"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body.find("/job/hello"), std::string::npos) << target;
  }
  for (const std::string target : {"/job/hello", "/job/hello/failed", "/job/hello/feed.atom"})
    EXPECT_EQ(get(target).status, 200) << target;
  EXPECT_EQ(get("/job/hello", true).status, 200);

  // The build host's side, every block in order, against the test's server.
  std::string host;
  for (std::size_t i = 1; i < blocks.size(); ++i) host += blocks[i];
  ASSERT_EQ(occurrences(host, kReadmeUrl), 1u) << host;
  host.replace(host.find(kReadmeUrl), kReadmeUrl.size(), "http://127.0.0.1:" + std::to_string(server.port()));
  auto published = shell(host);
  ASSERT_EQ(published.status, 0) << host << published.out << published.err << server.output();

  // Three builds stored (run, record and send, binary), the first two named
  // as the README says, each page of them answering.
  EXPECT_EQ(occurrences(published.err, "vardek-upload: stored "), 3u) << published.err;
  const std::regex stored(R"(vardek-upload: stored build ([0-9a-f-]{36}) of job "hello" \(the server answered 201\))");
  std::size_t named = 0;
  for (std::sregex_iterator it(published.err.begin(), published.err.end(), stored), end; it != end; ++it, ++named)
    EXPECT_EQ(get("/job/hello/build/" + (*it)[1].str()).status, 200) << (*it)[1];
  EXPECT_EQ(named, 2u) << published.err;
  EXPECT_NE(get("/").body.find("/job/hello"), std::string::npos);
}

}  // namespace
