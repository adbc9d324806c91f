// Real child processes run as builds: the result, the console as the record
// carries it, and the bounds on what is kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/param_names.hpp"
#include "upload/command.hpp"
#include "upload/console.hpp"

namespace {

std::vector<std::string> texts(const std::vector<vardek::console_line>& console) {
  std::vector<std::string> out;
  for (const auto& l : console) out.push_back(l.text);
  return out;
}

struct RunCase {
  std::string name;
  std::vector<std::string> argv;
  vardek::execution_result result;
  std::vector<std::string> console;  // the last line first
};

class RunCommand : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCommand, RecordsResultAndConsole) {
  const RunCase& c = GetParam();
  const upload::CommandRun run = upload::run_command(c.argv);
  EXPECT_EQ(run.result, c.result) << vardek::pp_execution_result(run.result);
  EXPECT_EQ(texts(run.console), c.console);
  EXPECT_LE(run.start, run.finish);
}

INSTANTIATE_TEST_SUITE_P(
    All, RunCommand,
    ::testing::Values(
        RunCase{"success_both_streams",
                {"sh", "-c", "echo one; echo two >&2; printf 'three\\r\\n'; printf 'no end'"},
                vardek::Exited{0},
                {"no end", "three", "two", "one"}},
        RunCase{"exit_code", {"sh", "-c", "echo failing; exit 3"}, vardek::Exited{3}, {"failing"}},
        RunCase{"signalled", {"sh", "-c", "echo bye; kill -KILL $$"}, vardek::Signalled{9}, {"bye"}},
        RunCase{"arguments_not_through_a_shell", {"printf", "%s|", "a b", "$HOME", ";"}, vardek::Exited{0},
                {"a b|$HOME|;|"}},
        RunCase{"cannot_start",
                {"/nonexistent/build.sh"},
                vardek::Msg{"cannot run /nonexistent/build.sh: No such file or directory"},
                {}},
        RunCase{"standard_input_is_empty", {"sh", "-c", "cat; echo end"}, vardek::Exited{0}, {"end"}}),
    test_support::param_names([](const RunCase& c) { return c.name; }));

TEST(RunCommand, LinesCarryTheirTimeSinceTheStart) {
  const upload::CommandRun run = upload::run_command({"sh", "-c", "echo early; sleep 0.3; echo late"});
  ASSERT_EQ(run.console.size(), 2u);
  const auto late = run.console[0].delta, early = run.console[1].delta;
  EXPECT_GE(early, 0);
  EXPECT_GE(late - early, 250'000'000) << early << " " << late;
}

TEST(RunCommand, EchoesTheOutputAsItComes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  upload::run_command({"sh", "-c", "echo out; echo err >&2"}, {.echo_fd = fds[1]});
  ::close(fds[1]);
  char buffer[64];
  const auto n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "out\nerr\n");
}

TEST(ConsoleRecorder, KeepsTheNewestLinesWithinItsLimitAndSaysHowManyWent) {
  upload::ConsoleRecorder console(10, 4);
  console.feed("aaa\nbbb\nccc\nddddddddd\n", 5);
  const auto lines = console.finish();
  // "ddddddddd" is cut into pieces of 4; the limit of 10 bytes keeps the
  // last three pieces and "ccc" has to go with the others.
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"d", "dddd", "dddd",
                                                    "[vardek-upload: 3 earlier line(s) dropped, the console keeps 10 bytes]"}));
}

TEST(ConsoleRecorder, ALineBeginsWhenItsFirstByteArrives) {
  upload::ConsoleRecorder console;
  console.feed("par", 10);
  console.feed("tial\nnext", 20);
  console.feed("\n", 30);
  const auto lines = console.finish();
  EXPECT_EQ(lines, (std::vector<vardek::console_line>{{.delta = 20, .text = "next"}, {.delta = 10, .text = "partial"}}));
}

}  // namespace
