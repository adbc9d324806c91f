/*
 * Runs a build command as a child process and records its joined output with time offsets.
 * run_command forks; the child points standard input at /dev/null and standard output and error at
 * one pipe, then execs. A second close-on-exec pipe carries errno back if the start fails. The
 * parent reads that report pipe first: end-of-file means exec succeeded, while an errno value
 * means it did not and the child has already exited with 127. The parent then drains the output
 * pipe into a ConsoleRecorder, echoing each piece if asked, and reaps the child for its status.
 */
#include "upload/command.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "upload/console.hpp"

namespace upload {

namespace {

struct Pipe {
  files::UniqueFd read, write;
};

// Both pipes are close-on-exec, so no end leaks into the command. For the report pipe this is
// essential: a successful exec closes its write end, and the parent sees end-of-file.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {files::UniqueFd(fds[0]), files::UniqueFd(fds[1])};
}

// Loops over partial writes and retries on EINTR.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // an echo that cannot be written is not the build's failure
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// In the child: only async-signal-safe calls until exec. The errno of a
// failed start goes to `report`, which exec closes on success.
[[noreturn]] void start_child(char* const* argv, int out, int report) {
  // The uploader ignores SIGPIPE; the build gets the default back.
  ::signal(SIGPIPE, SIG_DFL);
  // The dup2 copies on 0, 1 and 2 do not carry close-on-exec, so they survive exec while the
  // original pipe descriptors close.
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  ::execvp(argv[0], argv);
  // execvp returns only on failure, so its errno is reported and the child exits with 127.
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// A status that is neither exited nor signalled is treated as stopped.
vardek::execution_result status_result(int status) {
  if (WIFEXITED(status)) return vardek::Exited{WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return vardek::Signalled{WTERMSIG(status)};
  return vardek::Stopped{WSTOPSIG(status)};
}

int wait_child(pid_t pid) {
  int status = 0;
  // waitpid is retried on EINTR; any other failure throws.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  return status;
}

}  // namespace

CommandRun run_command(const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("run_command: no command");
  std::vector<char*> args;
  // execvp takes char* const*, so the strings are passed without copies; argv outlives the fork
  // and the exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  CommandRun run;
  // The steady clock measures console offsets, while base::now gives the wall-clock start and
  // finish.
  const auto clock_start = std::chrono::steady_clock::now();
  run.start = base::now();
  Pipe output = make_pipe();
  Pipe report = make_pipe();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  // start_child never returns, so only the parent runs past this point.
  if (pid == 0) start_child(args.data(), output.write.get(), report.write.get());
  // The parent must close its write ends: otherwise the output read would never see end-of-file,
  // and the report read would block after a successful exec.
  output.write = files::UniqueFd();
  report.write = files::UniqueFd();

  int start_errno = 0;
  ssize_t got;
  // 0 bytes (end-of-file) means exec succeeded; a full int means start_errno holds the child's
  // errno.
  while ((got = ::read(report.read.get(), &start_errno, sizeof start_errno)) < 0 && errno == EINTR) {
  }
  ConsoleRecorder console(opts.console_limit);
  // The child has already exited, so it is reaped and the result is a message with an empty
  // console.
  if (got == sizeof start_errno) {
    wait_child(pid);
    run.finish = base::now();
    run.result = vardek::Msg{fmt::format("cannot run {}: {}", argv[0], std::strerror(start_errno))};
    run.console = console.finish();
    return run;
  }

  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(output.read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Whole milliseconds, as the server keeps them: a stored build reads
    // back as the very record that was sent.
    const auto delta = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_start);
    const std::string_view piece(buffer, static_cast<std::size_t>(n));
    // The offset is cut to whole milliseconds first, then given to the recorder in nanoseconds, so
    // 1234567 ns is stored as 1234000.
    console.feed(piece, std::chrono::nanoseconds(delta).count());
    if (opts.echo_fd >= 0) write_all(opts.echo_fd, piece);
  }
  // End-of-file arrives only when every holder of the write end has closed it, which can include
  // processes the command started, and only then is the child reaped.
  const int status = wait_child(pid);
  run.finish = base::now();
  run.result = status_result(status);
  run.console = console.finish();
  return run;
}

}  // namespace upload
