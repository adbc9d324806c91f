/*
 * Runs real system commands (sh, printf, cat, head, sleep, env) through the process layer and
 * checks exit status, captured output and errors. run and read_output capture standard output
 * only, and spawn_detached returns without waiting for the child. run_bounded adds a time limit,
 * an output cap over both streams, an explicit environment and working directory, a memory limit
 * and cancellation. When a bounded run ends, its leftover children must be killed too, and
 * ends_soon checks this through /proc, so the tests need a POSIX system with /proc.
 */
#include "platform/process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/harness.hpp"

namespace {

using ::testing::HasSubstr;
using Argv = std::vector<std::string>;

// describe gives "exited with N" or "killed by signal N". Output written before a signal is kept,
// while stderr is not captured. cat ending at once shows that standard input is empty.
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
    // The last argument tells apart the failing case in the trace.
    SCOPED_TRACE(c.argv.back());
    auto r = process::run(c.argv);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(process::describe(r->status), c.status);
    EXPECT_EQ(r->out, c.out);
  }
}

// Exit code 255 comes back whole, and a signal comes back as its own number rather than folded
// into an exit code.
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

// Three million bytes is far more than a pipe buffer holds, so run must keep reading while the
// child writes. All-zero bytes also show the output isn't cut at a NUL.
TEST(Run, OutputLargerThanAPipeIsCollectedWhole) {
  auto r = process::run({"head", "-c", "3000000", "/dev/zero"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(process::describe(r->status), "exited with 0");
  EXPECT_EQ(r->out, std::string(3000000, '\0'));
}

// An unknown command and an empty argv fail to start under every entry point, rather than
// reporting an exit status.
TEST(Run, CommandsThatCannotStart) {
  auto missing = process::run({"vardek-no-such-command", "x"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("failed to run vardek-no-such-command"));
  EXPECT_FALSE(process::run({}));
  EXPECT_FALSE(process::read_output({"vardek-no-such-command"}));
  EXPECT_FALSE(process::spawn_detached({"vardek-no-such-command"}));
}

// On success, leading and trailing whitespace (\r included) is trimmed and inner newlines stay. On
// failure, output is dropped and the error names the program and describes its status.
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

// The child loops until "go" exists, so done cannot exist before the test writes go, which proves
// spawn_detached returned first. The child writes done.tmp and renames it, so done never appears
// half-written.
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
  // Polls up to 1000 times at 10 ms, about ten seconds in all, before the contents are checked.
  for (int i = 0; i < 1000 && !std::filesystem::exists(done); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(harness::read_file(done), "ok\n");
}

// Bounded runs.

// Whether the process of that pid (a line of text) is gone, or a zombie,
// within a second: a killed process takes a moment to die.
bool ends_soon(const std::string& pid_line) {
  // pid_line is file contents ending in a newline, so only the part before the newline is used as
  // the pid.
  const std::string stat_path = "/proc/" + pid_line.substr(0, pid_line.find('\n')) + "/stat";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::ifstream stat(stat_path);
    std::string state;
    std::getline(stat, state);
    // An empty read means there is no /proc entry for the pid any more; ") Z " is the state field
    // after the parenthesised command name, meaning a zombie.
    if (state.empty() || state.find(") Z ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The one-entry environment makes the env check exact: /usr/bin/env must print only this line.
process::Bounds bounds(std::chrono::milliseconds timeout) {
  process::Bounds b;
  b.timeout = timeout;
  b.env = {"PATH=/usr/bin:/bin"};
  return b;
}

// output_bytes of 6 caps stdout and stderr together. Nine bytes are written (abc, def, ghi), six
// come back with output_cut set, and the exit status is still reported.
TEST(RunBounded, StatusOutputOfBothStreamsAndItsBound) {
  auto b = bounds(std::chrono::seconds(10));
  b.output_bytes = 6;
  auto r = process::run_bounded({"/bin/sh", "-c", "printf abc; printf def >&2; printf ghi; exit 3"}, b);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->status);
  EXPECT_EQ(process::describe(*r->status), "exited with 3");
  EXPECT_EQ(r->output.size(), 6u);
  EXPECT_TRUE(r->output_cut);
  // Only the environment given reaches the command.
  auto env = process::run_bounded({"/usr/bin/env"}, bounds(std::chrono::seconds(10)));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->output, "PATH=/usr/bin:/bin\n");
  EXPECT_FALSE(env->output_cut);
  // The working directory given, or the caller's.
  harness::TempDir dir;
  auto in_dir = bounds(std::chrono::seconds(10));
  in_dir.cwd = dir.path();
  auto pwd = process::run_bounded({"/bin/sh", "-c", "pwd -P"}, in_dir);
  ASSERT_TRUE(pwd) << pwd.error();
  EXPECT_EQ(pwd->output, std::filesystem::canonical(dir.path()).string() + "\n");
  in_dir.cwd = dir / "missing";
  // A missing working directory makes run_bounded fail to start rather than return a status.
  EXPECT_FALSE(process::run_bounded({"/bin/sh", "-c", "pwd"}, in_dir)) << "a missing directory: no start";
}

// The background child holds none of the run's pipes, and the shell closes its own output, so
// end-of-file cannot end the wait. Only the 300 ms limit can. The result then has no status and
// cancelled is false, and the child must die along with the group.
TEST(RunBounded, TheTimeLimitKillsTheWholeGroupEvenWithItsOutputClosed) {
  harness::TempDir dir;
  const std::string pid_file = dir / "child";
  const auto start = std::chrono::steady_clock::now();
  // The command leaves a child holding no pipe of ours, then closes its own
  // output: neither keeps the run going past the limit.
  auto r = process::run_bounded(
      {"/bin/sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $! > " + pid_file + "; exec >&- 2>&-; sleep 30"},
      bounds(std::chrono::milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->status) << "stopped at the limit";
  EXPECT_FALSE(r->cancelled);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(ends_soon(harness::read_file(pid_file)));
}

// The shell exits at once and leaves sleep 30 running; run_bounded must kill that straggler as
// well.
TEST(RunBounded, StragglersAreKilledWhenTheCommandEnds) {
  harness::TempDir dir;
  const std::string pid_file = dir / "child";
  auto r = process::run_bounded({"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file + "; exit 0"},
                                bounds(std::chrono::seconds(10)));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->status);
  EXPECT_EQ(process::describe(*r->status), "exited with 0");
  EXPECT_TRUE(ends_soon(harness::read_file(pid_file)));
}

// Another thread sets the flag after 100 ms. The run then reports cancelled with no status, long
// before its 30-second timeout.
TEST(RunBounded, ACancelledRunStopsAtOnce) {
  std::atomic<bool> cancel{false};
  auto b = bounds(std::chrono::seconds(30));
  b.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = process::run_bounded({"/bin/sleep", "30"}, b);
  canceller.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// 256 << 20 bytes is 256 MiB, and ulimit -v reports kilobytes, hence 262144. run_bounded does no
// PATH search, so a bare "sh" fails to start even though the environment sets PATH.
TEST(RunBounded, MemoryLimitAndCommandsThatCannotStart) {
  auto b = bounds(std::chrono::seconds(10));
  b.memory_bytes = std::uint64_t{256} << 20;
  auto r = process::run_bounded({"/bin/sh", "-c", "ulimit -v"}, b);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->output, "262144\n");
  // No search path: a bare name is no program.
  for (const std::string& name : {std::string("sh"), std::string("/nonexistent/program")}) {
    auto missing = process::run_bounded({name}, b);
    ASSERT_FALSE(missing) << name;
    EXPECT_THAT(missing.error(), HasSubstr("failed to run " + name));
  }
  EXPECT_FALSE(process::run_bounded({}, b));
}

// The word is wrapped in single quotes, and each inner quote becomes '\'' (close, escaped quote,
// reopen). Everything else, newlines included, stays literal.
TEST(ShellQuote, PosixSingleQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"plain", "'plain'"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$HOME `x` \"q\" \\ ;&|\n", "'$HOME `x` \"q\" \\ ;&|\n'"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(process::shell_quote(word), quoted) << word;
}

// Words a shell would leave alone stay bare. Others, the empty word included, go through
// shell_quote.
TEST(ShellCommandLine, QuotesWhatAShellWouldSplitOrExpand) {
  EXPECT_EQ(process::shell_command_line({"make", "-j2", "all"}), "make -j2 all");
  EXPECT_EQ(process::shell_command_line({"sh", "-c", "echo $HOME; it's"}), "sh -c 'echo $HOME; it'\\''s'");
  EXPECT_EQ(process::shell_command_line({""}), "''");
}

}  // namespace
