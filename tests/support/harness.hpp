#pragma once
// Test support for running the real programs: child processes with captured
// output, temporary directories, a server on a free loopback port and a
// small blocking HTTP client.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

std::string binary(const std::string& name);  // path of a built program

struct Run {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;
  std::optional<std::string> input;        // standard input; /dev/null when absent
  // SIGKILL this long after the start, as a crash or a power cut would, if
  // the program is still running; its status is then 128 + 9.
  std::optional<std::chrono::microseconds> kill_after;
  // SIGKILL as soon as the program's output (both streams) holds `text` for
  // the `occurrence`th time: a moment in a phase that the program logs.
  struct KillAtOutput {
    std::string text;
    std::size_t occurrence = 1;
  };
  std::optional<KillAtOutput> kill_at_output;
};

Run run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A directory removed with its contents when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
// The data of a gzip member (zlib); throws when it is not one.
std::string gunzip(const std::string& gzipped);
void write_file(const std::string& path, const std::string& contents);

// A data directory with a fresh database made by `vardek-db migrate`, and a
// configuration directory beside it.
struct DataDir {
  TempDir root;
  std::string data;
  std::string config;
  DataDir();
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;
};

struct RequestOptions {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request over a fresh connection (HTTP/1.1, Connection: close).
Response http(const std::string& host, unsigned short port, const std::string& target,
              const RequestOptions& opts = {});

// vardek-web running on a free port; stopped (SIGTERM) when the value goes.
class Server {
 public:
  Server(const DataDir& dir, std::vector<std::string> extra_args = {}, const std::string& host = "127.0.0.1");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Response get(const std::string& target, const RequestOptions& opts = {}) const;
  Response request(const std::string& target, const RequestOptions& opts) const { return get(target, opts); }
  unsigned short port() const { return port_; }
  const std::string& host() const { return host_; }
  pid_t pid() const { return pid_; }
  // Ends the server at once (SIGKILL), as a crash or a power cut would.
  void kill_now();
  // Everything the server printed so far on standard output.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::string host_;
  unsigned short port_ = 0;
  TempDir logs_;
};

unsigned short free_port();

// Whether the process of that pid (as text) is gone, or a zombie, within a
// second: a killed process takes a moment to die.
bool ends_soon(const std::string& pid);

}  // namespace harness
