// vardek-web under a low descriptor limit: idle connections past what it
// may hold neither make it spin nor keep it from serving once they are gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.hpp"

namespace {

// The processor time a process has used, in seconds (utime + stime).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold
  // spaces: the state (field 3) first, utime and stime are fields 14 and 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  if (fields.size() < 13) throw std::runtime_error("unexpected /proc stat: " + stat);
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A connection that sends nothing.
int idle_connection(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// Whether a request is answered 200 within a few seconds.
bool served_soon(const harness::Server& server) {
  for (int i = 0; i < 100; ++i) {
    try {
      if (server.get("/robots.txt").status == 200) return true;
    } catch (const std::exception&) {
      // closed at once, or no answer yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Connections, PastTheDescriptorLimitTheServerNeitherSpinsNorStops) {
  constexpr rlim_t limit = 64;
  constexpr int idle = 80;  // more than the limit, fewer than the limit and the listen backlog
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"the default cap, below the limit", {}, "Closing an idle connection from 127.0.0.1 to admit one"},
      {"a cap above the limit: out of descriptors", {"--max-connections", "1000"}, "Cannot accept a connection"},
  };
  harness::DataDir dir;
  for (const auto& k : cases) {
    // The server inherits the lowered limit; the test keeps its own.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::unique_ptr<harness::Server> server;
    try {
      server = std::make_unique<harness::Server>(dir, k.args);
    } catch (...) {
      ::setrlimit(RLIMIT_NOFILE, &before);
      throw;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(server->get("/robots.txt").status, 200) << k.what;

    std::vector<int> fds;
    for (int i = 0; i < idle; ++i) fds.push_back(idle_connection(server->port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double start = cpu_seconds(server->pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpu_seconds(server->pid()) - start, 0.3) << k.what << ": the server spins";

    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(served_soon(*server)) << k.what;
    EXPECT_NE(server->output().find(k.logged), std::string::npos) << k.what << "\n" << server->output();
  }
}

}  // namespace
