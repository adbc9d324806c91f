#pragma once
// Runs a build command and records what the exec record says of it.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ptime.hpp"
#include "records/vardek.hpp"

namespace upload {

struct CommandRun {
  base::Ptime start;
  base::Ptime finish;
  vardek::execution_result result;
  std::vector<vardek::console_line> console;  // the last line first
};

struct CommandOptions {
  int echo_fd = -1;                         // where the output is copied as it comes; -1: nowhere
  std::uint64_t console_limit = 64ull << 20;  // bytes of console kept (ConsoleRecorder)
};

// Runs argv[0] (looked up on the search path) with the argument vector as
// given, standard input from /dev/null, standard output and error joined
// into one pipe that becomes the console. Waits until the command has exited
// and the pipe is closed. A command that cannot be started gives a Msg that
// says why; it never throws for the command's sake.
CommandRun run_command(const std::vector<std::string>& argv, const CommandOptions& opts = {});

}  // namespace upload
