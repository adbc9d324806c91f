#include "platform/process/process.hpp"
#include "platform/base/try.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace process {

namespace {

std::string sys_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  v.reserve(argv.size() + 1);
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// posix_spawn with standard input from /dev/null and, when out_fd >= 0,
// standard output into that descriptor.
std::expected<pid_t, std::string> start(const std::vector<std::string>& argv, int out_fd, int close_fd) {
  if (argv.empty()) return std::unexpected("no command given");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  auto args = c_argv(argv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(fmt::format("failed to run {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

std::expected<Status, std::string> wait_for(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return std::unexpected(sys_error("waitpid"));
  }
  if (WIFSIGNALED(wstatus)) return Signalled{WTERMSIG(wstatus)};
  return Exited{WEXITSTATUS(wstatus)};
}

}  // namespace

std::string describe(const Status& s) {
  if (auto* e = std::get_if<Exited>(&s)) return fmt::format("exited with {}", e->code);
  return fmt::format("killed by signal {}", std::get<Signalled>(s).signal);
}

std::expected<Outcome, std::string> run(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sys_error("pipe"));
  auto pid = start(argv, fds[1], fds[0]);
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return std::unexpected(pid.error());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(fds[0]);
  auto status = VK_TRY(wait_for(*pid));
  return Outcome{status, std::move(out)};
}

std::expected<std::string, std::string> read_output(const std::vector<std::string>& argv) {
  auto outcome = VK_TRY(run(argv));
  if (auto* e = std::get_if<Exited>(&outcome.status); !e || e->code != 0)
    return std::unexpected(fmt::format("{} {}", argv[0], describe(outcome.status)));
  std::string& s = outcome.out;
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string{};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = VK_TRY(start(argv, -1, -1));
  // A small thread reaps the child so that it never stays a zombie; nothing
  // waits for its outcome.
  std::thread([p = pid] { (void)wait_for(p); }).detach();
  return {};
}

}  // namespace process

// Bounded runs.

namespace process {

namespace {

using Clock = std::chrono::steady_clock;

// What the child tells the parent through its report pipe before exec: 'n'
// when it could not leave the network, 'e' and an errno when exec failed.
constexpr char no_network = 'n';
constexpr char exec_failed = 'e';
constexpr int report_fd = 3;  // where the child keeps its report pipe

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void become(char* const* args, char* const* envp, const Bounds& b, int out_fd, int report,
                         pid_t parent) {
  setpgid(0, 0);
  // The server ignores SIGPIPE and its threads may block signals; the
  // command starts with the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (b.isolate_network && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) (void)!write(report, &no_network, 1);
  // A caller that dies without its destructors (SIGTERM, a crash) takes the
  // command along. Set after unshare, whose change of credentials clears it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (b.memory_bytes > 0) {
    const rlimit limit{b.memory_bytes, b.memory_bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  const int in = open("/dev/null", O_RDONLY);
  if (in < 0 || (!b.cwd.empty() && chdir(b.cwd.c_str()) != 0) || dup2(in, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(out_fd, STDERR_FILENO) < 0 ||
      dup2(report, report_fd) < 0 || fcntl(report_fd, F_SETFD, FD_CLOEXEC) < 0) {
    const int e = errno;
    (void)!write(report, &exec_failed, 1);
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  close_range(report_fd + 1, ~0U, 0);
  execve(args[0], args, envp);
  const int e = errno;
  (void)!write(report_fd, &exec_failed, 1);
  (void)!write(report_fd, &e, sizeof e);
  _exit(127);
}

// Whether the child has ended; it stays a zombie (its pid and group stay
// reserved) until reaped.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Appends what the pipe holds to `out`, keeping at most `bound` bytes;
// false at end of file.
bool read_some(int fd, std::string& out, std::size_t bound, bool& cut) {
  char buf[16384];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n == 0) return false;
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  const std::size_t room = bound - std::min(bound, out.size());
  out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  if (static_cast<std::size_t>(n) > room) cut = true;
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 100));
}

}  // namespace

std::expected<BoundedOutcome, std::string> run_bounded(const std::vector<std::string>& argv, const Bounds& bounds) {
  if (argv.empty()) return std::unexpected("no command given");
  auto args = c_argv(argv);
  auto envp = c_argv(bounds.env);
  int out[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(sys_error("pipe"));
  if (pipe2(report, O_CLOEXEC) != 0) {
    const std::string e = sys_error("pipe");
    close(out[0]);
    close(out[1]);
    return std::unexpected(e);
  }
  const Clock::time_point deadline = Clock::now() + bounds.timeout;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) become(args.data(), envp.data(), bounds, out[1], report[1], parent);
  close(out[1]);
  close(report[1]);
  if (pid < 0) {
    const std::string e = sys_error("fork");
    close(out[0]);
    close(report[0]);
    return std::unexpected(e);
  }
  setpgid(pid, pid);  // also here: no kill of the group may precede the child's own call

  BoundedOutcome outcome;
  bool open = true, timed_out = false;
  while (!has_ended(pid)) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    if (bounds.cancel && bounds.cancel->load()) {
      timed_out = outcome.cancelled = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (open && poll(&p, 1, remaining_ms(deadline)) > 0) open = read_some(out[0], outcome.output, bounds.output_bytes, outcome.output_cut);
    else if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(remaining_ms(deadline) / 5 + 1));
  }
  // The child is a zombie or still running: its group id is still its own,
  // so this reaches what it left behind and nothing else.
  kill(-pid, SIGKILL);
  // Every writer is gone once the group is: the pipe ends soon.
  while (open) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    open = read_some(out[0], outcome.output, bounds.output_bytes, outcome.output_cut);
  }
  close(out[0]);
  auto status = wait_for(pid);

  char kind = 0;
  int exec_errno = 0;
  outcome.network_isolated = bounds.isolate_network;
  while (read(report[0], &kind, 1) == 1) {
    if (kind == no_network) outcome.network_isolated = false;
    if (kind == exec_failed && read(report[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno) break;
  }
  close(report[0]);
  if (exec_errno != 0) return std::unexpected(fmt::format("failed to run {}: {}", argv[0], std::strerror(exec_errno)));
  if (!status) return std::unexpected(status.error());
  if (!timed_out) outcome.status = *status;
  return outcome;
}

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

namespace {

bool plain(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string shell_command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& word : argv) {
    if (!out.empty()) out += ' ';
    out += plain(word) ? word : shell_quote(word);
  }
  return out;
}

}  // namespace process
