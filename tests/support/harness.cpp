/*
 * Starts real programs as child processes and collects their standard output and error with
 * `poll`. It can optionally feed standard input from a detached thread and SIGKILL the child after
 * a delay or when given text appears. The file also provides temporary directories, gzip decoding,
 * whole-file reads and writes, and a migrated data directory. `Server` starts `vardek-web` on a
 * port from `free_port` and waits until it accepts a connection. `http` then sends one request per
 * connection and parses the reply read until the server closes.
 */
#include "tests/support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness {

namespace fs = std::filesystem;

// The environment variable overrides the compiled-in directory. Example: VARDEK_BINARY_DIR=/x
// gives "/x/bin/vardek-web".
std::string binary(const std::string& name) {
  const char* dir = std::getenv("VARDEK_BINARY_DIR");
  return std::string(dir ? dir : VARDEK_BINARY_DIR) + "/bin/" + name;
}

namespace {

// Copies the current environment but drops every name that `opts.env` redefines or `unset_env`
// lists, then appends `opts.env`. An overridden name therefore appears once, with the new value.
std::vector<std::string> make_env(const RunOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = opts.env.count(name) > 0;
    for (const auto& u : opts.unset_env) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  return env;
}

// The pointers refer into `v`'s strings, so they are usable only while `v` lives unchanged. The
// trailing null ends the list, as argv and envp require.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Without an input descriptor the child reads /dev/null. The dup2 actions place the pipe ends on
// 0, 1 and 2, and these copies do not keep the O_CLOEXEC of the originals.
pid_t spawn(std::vector<std::string> argv, const RunOptions& opts, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  auto env = make_env(opts);
  auto cargv = c_strings(argv);
  auto cenv = c_strings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // `posix_spawnp` returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_status(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Example: a child killed by SIGKILL (9) reports 137.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

}  // namespace

namespace {

// Counts a text's occurrences in two growing outputs, each byte read once
// (a match across two reads included); says when the wanted one arrives.
class OutputWatch {
 public:
  explicit OutputWatch(RunOptions::KillAtOutput wanted) : wanted_(std::move(wanted)) {}
  // An empty text never fires, which also keeps `text.size() - 1` below from wrapping. The count
  // is shared by both streams, while each stream has its own scan position. After the first firing
  // it returns false, so the child is killed once.
  bool seen(int stream, const std::string& output) {
    if (fired_ || wanted_.text.empty()) return false;
    std::size_t& from = scanned_[stream];
    for (std::size_t at; (at = output.find(wanted_.text, from)) != std::string::npos;) {
      from = at + wanted_.text.size();
      if (++count_ == wanted_.occurrence) return fired_ = true;
    }
    // Leaves the last `text.size() - 1` bytes for the next call, so a match split between two
    // reads is still found. Example: "ready" with 100 bytes and no match gives `from = 96`. `max`
    // keeps `from` from moving back over a match already counted.
    from = std::max(from, output.size() - std::min(output.size(), wanted_.text.size() - 1));
    return false;
  }

 private:
  RunOptions::KillAtOutput wanted_;
  std::size_t scanned_[2] = {0, 0};
  std::size_t count_ = 0;
  bool fired_ = false;
};

}  // namespace

Run run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int out[2], err[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (opts.input && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, opts, in[0], out[1], err[1]);
  // The parent drops its write ends so that `read` returns 0 once the child side closes them.
  // Without this, the loop below would never end.
  close(out[1]);
  close(err[1]);
  if (opts.input) {
    close(in[0]);
    // The data is copied into the thread, which is detached and may outlive this call.
    std::thread writer([fd = in[1], data = *opts.input] {
      // A program that ends without reading its input makes the write fail
      // (EPIPE); its signal must not end the test.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      std::size_t off = 0;
      while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      close(fd);
    });
    writer.detach();
  }
  Run r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  char buf[65536];
  std::optional<OutputWatch> watch;
  if (opts.kill_at_output) watch.emplace(*opts.kill_at_output);
  using clock = std::chrono::steady_clock;
  bool to_kill = opts.kill_after.has_value();
  // `ceil` keeps `poll` from waking just before the deadline and spinning with a timeout of 0.
  const clock::time_point kill_at = clock::now() + opts.kill_after.value_or(std::chrono::microseconds{0});
  while (open_fds > 0) {
    int timeout_ms = -1;
    if (to_kill) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - clock::now()).count();
      // After the SIGKILL the loop goes on with no timeout, draining both pipes until they close.
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        to_kill = false;
        continue;
      }
      timeout_ms = static_cast<int>(left);
    }
    // An interrupted `poll` just goes round again. Any other error stops reading.
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A read of 0 or an error closes that stream. A negative fd makes `poll` ignore its entry.
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        // The output read so far is kept, and reading continues until both pipes close.
        if (watch && watch->seen(i, *sinks[i])) ::kill(pid, SIGKILL);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // The child is reaped only after both its outputs have ended.
  r.status = wait_status(pid);
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vardek-test-XXXXXX").string();
  // `mkdtemp` replaces the XXXXXX in place, so `tmpl` then holds the created path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

std::string gunzip(const std::string& gzipped) {
  z_stream z{};
  // 16 + 15 accepts only a gzip wrapper, with the largest window.
  if (inflateInit2(&z, 16 + 15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzipped.data()));
  z.avail_in = static_cast<uInt>(gzipped.size());
  std::string out;
  char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("not a gzip member");
    }
    out.append(chunk, sizeof chunk - z.avail_out);
    // Z_OK with the input used up and output room left means the stream needs bytes that are not
    // there.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      throw std::runtime_error("truncated gzip member");
    }
  }
  // Only one gzip member is accepted. Any input left after its end is an error.
  const bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) throw std::runtime_error("bytes after the gzip member");
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // The check after writing also catches a file that could not be opened.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// `data` and `config` are initialised from `root`, which is declared first in the struct.
DataDir::DataDir() : data(root / "data"), config(root / "config") {
  fs::create_directories(data);
  fs::create_directories(config);
  Run r = run({binary("vardek-db"), "migrate", "--datadir", data});
  if (r.status != 0) throw std::runtime_error("vardek-db migrate failed: " + r.err);
}

// A missing header and an empty one both give "". Names are stored in lower case, so `name` must
// be lower case too.
std::string Response::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

namespace {

// AI_NUMERICHOST means no name lookup, and only the first address is tried. A failed connect
// returns -1 instead of throwing, so `Server` can poll with it.
int connect_to(const std::string& host, unsigned short port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
    throw std::runtime_error("bad address " + host);
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

Response parse_response(const std::string& raw, bool head) {
  Response r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("incomplete response: " + raw);
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // The status code is characters 9 to 11 of a line such as "HTTP/1.1 200 OK".
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps its last value.
    r.headers[name] = value;
  }
  std::string body = raw.substr(end + 4);
  // Content-Length cuts the body to its stated size. A HEAD reply gets an empty body.
  if (!head && r.headers.count("content-length")) body.resize(std::stoull(r.headers["content-length"]));
  r.body = head ? std::string{} : body;
  return r;
}

}  // namespace

Response http(const std::string& host, unsigned short port, const std::string& target, const RequestOptions& opts) {
  int fd = connect_to(host, port);
  if (fd < 0) throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
  // Connection: close lets the reply be read until EOF below.
  std::string req = opts.method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  for (const auto& [k, v] : opts.headers) req += k + ": " + v + "\r\n";
  if (!opts.body.empty() || opts.method == "POST") req += "Content-Length: " + std::to_string(opts.body.size()) + "\r\n";
  req += "\r\n";
  req += opts.body;
  std::size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE. If sending stops early,
    // whatever reply arrives is still read.
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return parse_response(raw, opts.method == "HEAD");
}

// Binding to port 0 makes the kernel choose a port. The socket is closed before the server binds
// it, so `Server` retries in case another process takes the port first.
unsigned short free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

Server::Server(const DataDir& dir, std::vector<std::string> extra_args, const std::string& host) : host_(host) {
  // Up to 5 ports are tried, each waited on for at most 200 × 20 ms, about 4 s. The log files are
  // truncated on every attempt, so the error text comes from the last one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv = {binary("vardek-web"), "--host", host, "--port", std::to_string(port_),
                                     "--datadir", dir.data, "--configdir", dir.config};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    int out = open((logs_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((logs_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn(argv, {}, -1, out, err);
    close(out);
    close(err);
    for (int i = 0; i < 200; ++i) {
      int fd = connect_to(host, port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      int ws = 0;
      if (waitpid(pid_, &ws, WNOHANG) == pid_) break;  // it died: maybe the port was taken
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  throw std::runtime_error("vardek-web did not start: " + read_file(logs_ / "err"));
}

// Setting `pid_` to -1 keeps the destructor from signalling the same process again.
void Server::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Server::~Server() {
  if (pid_ > 0) {
    // Waits without a limit for the server to exit after SIGTERM.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

Response Server::get(const std::string& target, const RequestOptions& opts) const {
  return http(host_, port_, target, opts);
}

std::string Server::output() const { return read_file(logs_ / "out"); }

bool ends_soon(const std::string& pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string state;
    std::getline(stat, state);
    // A missing stat file reads as empty, meaning the process is gone. In the stat line the state
    // letter follows ") ", so ") Z " marks a zombie. The file is polled every 10 ms until one
    // second has passed.
    if (state.empty() || state.find(") Z ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace harness
