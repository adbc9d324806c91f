#pragma once
// Running external commands with an argument vector (never through a shell
// string unless the caller builds one on purpose), and running one under
// bounds of time, memory, output and network.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace process {

struct Exited { int code; };
struct Signalled { int signal; };
using Status = std::variant<Exited, Signalled>;

struct Outcome {
  Status status;
  std::string out;  // everything the command wrote on standard output
};

// Runs argv[0] (looked up on the search path), waits for it and collects its
// standard output; standard input is /dev/null, standard error is inherited.
std::expected<Outcome, std::string> run(const std::vector<std::string>& argv);

// Runs the command and returns its trimmed standard output when it exits 0;
// otherwise an error text that says what happened.
std::expected<std::string, std::string> read_output(const std::vector<std::string>& argv);

// Starts the command detached and does not wait for it; the child is reaped
// without blocking the caller.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

std::string describe(const Status& s);  // "exited with 3", "killed by signal 9"

// The word in single quotes for the POSIX shell, "'" written as '\''.
std::string shell_quote(std::string_view word);
// The command line as a shell would read it back: each word alone, quoted
// unless it holds only characters no shell splits or expands.
std::string shell_command_line(const std::vector<std::string>& argv);

// What a command run for others' data may use. Every bound holds whatever
// the command does: the time limit ends its whole process group.
struct Bounds {
  std::chrono::milliseconds timeout{600'000};
  std::uint64_t memory_bytes = 0;        // RLIMIT_AS of the command; 0: none set
  std::size_t output_bytes = 64 << 10;   // kept of standard output and error together
  bool isolate_network = false;          // a user and network namespace of its own, when the kernel allows
  std::vector<std::string> env;          // its whole environment, "NAME=value" entries
  std::string cwd;                       // its working directory; empty: the caller's
  const std::atomic<bool>* cancel = nullptr;  // when it turns true the group is killed as at the time limit
};

struct BoundedOutcome {
  std::optional<Status> status;  // none: killed at the time limit or cancelled
  bool cancelled = false;
  std::string output;            // standard output and error, interleaved, at most Bounds::output_bytes
  bool output_cut = false;       // it wrote more than was kept
  bool network_isolated = false;
};

// Runs argv[0] (a path, not looked up) in a process group of its own with
// standard input from /dev/null, no descriptor of the caller but its output
// pipe, and the bounds above. Whatever is left of the group once the command
// ended (or was killed) is killed too, and the command is killed when the
// calling thread dies. An error means it did not start.
std::expected<BoundedOutcome, std::string> run_bounded(const std::vector<std::string>& argv, const Bounds& bounds);

}  // namespace process
