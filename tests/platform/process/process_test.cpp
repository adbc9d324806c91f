#include "platform/process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "tests/support/harness.hpp"

namespace {

using ::testing::HasSubstr;
using Argv = std::vector<std::string>;

TEST(Run, StatusAndOutput) {
  struct Case {
    Argv argv;
    std::string status;  // as described
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"true"}, "exited with 0", ""},
      {{"sh", "-c", "printf 'a\\nb '; exit 3"}, "exited with 3", "a\nb "},
      {{"sh", "-c", "echo on stderr >&2"}, "exited with 0", ""},
      // Arguments reach the command as they are, with no shell in between.
      {{"printf", "%s|", "a b", "$HOME", "*"}, "exited with 0", "a b|$HOME|*|"},
      // Standard input is empty, not the test's terminal.
      {{"cat"}, "exited with 0", ""},
      {{"sh", "-c", "kill -TERM $$"}, "killed by signal 15", ""},
      {{"sh", "-c", "echo partial; kill -KILL $$"}, "killed by signal 9", "partial\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = process::run(c.argv);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(process::describe(r->status), c.status);
    EXPECT_EQ(r->out, c.out);
  }
}

TEST(Run, StatusValues) {
  auto exited = process::run({"sh", "-c", "exit 255"});
  ASSERT_TRUE(exited);
  ASSERT_TRUE(std::holds_alternative<process::Exited>(exited->status));
  EXPECT_EQ(std::get<process::Exited>(exited->status).code, 255);

  auto killed = process::run({"sh", "-c", "kill -INT $$"});
  ASSERT_TRUE(killed);
  ASSERT_TRUE(std::holds_alternative<process::Signalled>(killed->status));
  EXPECT_EQ(std::get<process::Signalled>(killed->status).signal, SIGINT);
}

TEST(Run, OutputLargerThanAPipeIsCollectedWhole) {
  auto r = process::run({"head", "-c", "3000000", "/dev/zero"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(process::describe(r->status), "exited with 0");
  EXPECT_EQ(r->out, std::string(3000000, '\0'));
}

TEST(Run, CommandsThatCannotStart) {
  auto missing = process::run({"vardek-no-such-command", "x"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("failed to run vardek-no-such-command"));
  EXPECT_FALSE(process::run({}));
  EXPECT_FALSE(process::read_output({"vardek-no-such-command"}));
  EXPECT_FALSE(process::spawn_detached({"vardek-no-such-command"}));
}

TEST(ReadOutput, TrimsOnSuccessAndDescribesFailure) {
  struct Case {
    Argv argv;
    std::string result;  // the output, or "!" and the error
  };
  const std::vector<Case> cases = {
      {{"printf", " \n\t4.14.1\r\n\n"}, "4.14.1"},
      {{"printf", "a b\nc\n"}, "a b\nc"},
      {{"printf", " \n "}, ""},
      {{"sh", "-c", "echo out; exit 2"}, "!sh exited with 2"},
      {{"sh", "-c", "kill -KILL $$"}, "!sh killed by signal 9"},
  };
  for (const auto& c : cases) {
    auto r = process::read_output(c.argv);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.result) << c.argv.back();
  }
}

TEST(SpawnDetached, RunsWithoutBeingWaitedFor) {
  harness::TempDir dir;
  const std::string done = dir / "done";
  // The command blocks until the marker exists, so spawn_detached cannot
  // have waited for it.
  const std::string go = dir / "go";
  auto r = process::spawn_detached(
      {"sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; echo ok > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"", "sh", go,
       done});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(std::filesystem::exists(done));
  harness::write_file(go, "");
  for (int i = 0; i < 1000 && !std::filesystem::exists(done); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(harness::read_file(done), "ok\n");
}

}  // namespace
