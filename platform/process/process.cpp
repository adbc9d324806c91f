#include "platform/process/process.hpp"
#include "platform/base/try.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
