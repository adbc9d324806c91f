// The README's examples of publishing builds ("Publishing builds" and "What
// goes in the output directory"), run as written against a real server: the
// commands are read from README.md itself, so that the examples and what the
// programs do cannot drift apart.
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

  harness::TempDir tools;

  void SetUp() override {
    // What the examples' build commands expect to find: a Makefile that
    // makes hello.hvt (an ELF file with debug information), the job's
    // README, the build script of the offline example, and opam.
    harness::write_file(work / "hello.c", "int main(void) { return 0; }\n");
    harness::write_file(work / "Makefile", "hello.hvt: hello.c\n\tcc -g -o hello.hvt hello.c\n");
    harness::write_file(work / "README.md", "# hello\n\nSays hello, reproducibly.\n");
    harness::write_file(work / "build.sh", "#!/bin/sh\nset -e\nmkdir -p output/bin\nprintf 'hello' > output/bin/hello.hvt\n");
    ::chmod((work / "build.sh").c_str(), 0755);
    harness::write_file(tools / "opam",
                        "#!/bin/sh\n# opam switch export [OPTION]... FILE\n"
                        "for last; do :; done\n"
                        "printf 'opam-version: \"2.0\"\\nroots: [ \"hello.1.0\" ]\\n"
                        "installed: [ \"hello.1.0\" \"ocaml.4.14.2\" ]\\n' > \"$last\"\n");
    ::chmod((tools / "opam").c_str(), 0755);
  }

  // Runs the commands in the work directory with the built programs first
  // on PATH, as an operator's shell would, stopping at the first failure.
  // `uploading` gives the upload variables the publishing example exports.
  harness::Run shell(const std::string& commands, const std::string& input = "", bool uploading = false) const {
    const std::string bin = fs::path(harness::binary("vardek-db")).parent_path().string();
    std::map<std::string, std::string> env{
        {"PATH", bin + ":" + tools.path() + ":" + std::getenv("PATH")},
        {"VARDEK_WEB_DATADIR", dir.data},
        {"CI_SECRET", kSecret}};
    if (uploading) {
      env["VARDEK_URL"] = "http://127.0.0.1:" + std::to_string(server.port());
      env["VARDEK_PASSWORD"] = kSecret;
    }
    std::vector<std::string> unset{"VARDEK_WEB_CACHEDIR"};
    if (!uploading) unset.insert(unset.end(), {"VARDEK_URL", "VARDEK_PASSWORD"});
    return harness::run({"sh", "-e", "-c", "cd \"$1\"\n" + commands, "sh", work.path()},
                        {.env = env, .unset_env = unset, .input = input});
  }

  // The UUIDs of the builds the uploader says it stored, in order.
  static std::vector<std::string> stored_builds(const std::string& err) {
    const std::regex stored(R"(vardek-upload: stored build ([0-9a-f-]{36}) of job "hello" \(the server answered 201\))");
    std::vector<std::string> uuids;
    for (std::sregex_iterator it(err.begin(), err.end(), stored), end; it != end; ++it) uuids.push_back((*it)[1]);
    return uuids;
  }

  std::vector<std::string> blocks(const std::string& heading) const {
    return code_blocks(harness::read_file(VARDEK_SOURCE_DIR "/README.md"), heading);
  }

  harness::Response get(const std::string& target, bool json = false) const {
    harness::RequestOptions opts;
    if (json) opts.headers.emplace_back("Accept", "application/json");
    return server.get(target, opts);
  }
};

TEST_F(ReadmeExample, PublishingBuildsWorksAsWritten) {
  auto blocks = this->blocks("## Publishing builds");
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
  const auto named = stored_builds(published.err);
  for (const auto& uuid : named) EXPECT_EQ(get("/job/hello/build/" + uuid).status, 200) << uuid;
  EXPECT_EQ(named.size(), 2u) << published.err;
  EXPECT_NE(get("/").body.find("/job/hello"), std::string::npos);
}

TEST_F(ReadmeExample, TheOutputDirectoryExampleReproducesItsBuild) {
  const auto server_side = blocks("## Publishing builds");
  ASSERT_FALSE(server_side.empty());
  auto granted = shell(server_side.front(), kSecret + "\n");
  ASSERT_EQ(granted.status, 0) << granted.out << granted.err;

  const auto example = blocks("## What goes in the output directory");
  ASSERT_EQ(example.size(), 1u);
  auto built = shell(example.front(), "", true);
  ASSERT_EQ(built.status, 0) << example.front() << built.out << built.err << server.output();
  const auto builds = stored_builds(built.err);
  ASSERT_EQ(builds.size(), 2u) << built.err;

  // The second build reproduces the first from the same input, and its
  // page frames both visualisations, whose inputs it has.
  const std::string second = get("/job/hello/build/" + builds[1]).body;
  EXPECT_NE(second.find("Reproduced by 1 builds"), std::string::npos) << second;
  EXPECT_NE(second.find("on debian-12, same input, "), std::string::npos) << second;
  EXPECT_NE(second.find("/job/hello/build/" + builds[0]), std::string::npos);
  for (const std::string artifact : {"bin/hello.hvt", "opam-switch", "build-environment", "system-packages"})
    EXPECT_NE(second.find("<code>" + artifact + " ("), std::string::npos) << artifact;
  for (const std::string viz : {"/viztreemap", "/vizdependencies"})
    EXPECT_NE(second.find(builds[1] + viz), std::string::npos) << viz;
  EXPECT_NE(get("/job/hello").body.find("Says hello, reproducibly."), std::string::npos);
}

}  // namespace
