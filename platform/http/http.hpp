#pragma once
// The HTTP server as handlers see it: plain Request and Response values,
// coroutine handlers, one middleware slot, devices created before serving
// and released at stop, a pool for blocking work and response counters.
// All socket I/O lives in session.cpp and listener.cpp.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace http {

namespace asio = boost::asio;
template <typename T>
using awaitable = asio::awaitable<T>;

enum class Method { Get, Post, Head, Other };

using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a request body could not be read to its end.
enum class BodyError {
  TooLarge,   // past the server's bound on bodies: the answer becomes 413
  Malformed,  // broken chunked framing: the answer becomes 400
  Broken,     // the peer left or went silent: nothing is answered
};

// The body of a request, read as the handler asks for it: nothing of it is
// read before the first call, and a client waiting for "100 Continue" gets it
// then. A body left unread closes the connection after the answer.
class Body {
 public:
  using Piece = std::expected<std::string_view, BodyError>;
  // Where the transport's bodies come from.
  class Source {
   public:
    virtual ~Source() = default;
    virtual awaitable<Piece> read() = 0;  // empty once the body is over
    virtual bool done() const = 0;
  };

  Body() = default;                    // no body
  explicit Body(std::string contents);  // a body already in memory
  Body(Source& source, std::optional<std::uint64_t> length) : source_(&source), length_(length) {}

  // The declared length (Content-Length); none for a chunked body.
  std::optional<std::uint64_t> length() const { return length_; }
  // The next piece; empty at the end. It stays valid until the second call
  // after this one, so that a handler can work on a piece while the next
  // one arrives.
  awaitable<Piece> read();
  // The rest of the body, when it holds at most `limit` bytes (else TooLarge).
  awaitable<std::expected<std::string, BodyError>> read_all(std::uint64_t limit);
  // Whether the body was read to its end; the error that ended it, if any.
  bool finished() const;
  std::optional<BodyError> error() const { return error_; }

 private:
  Source* source_ = nullptr;
  std::optional<std::uint64_t> length_;
  std::string memory_;
  bool memory_read_ = false;
  std::optional<BodyError> error_;
};

struct Request {
  Method method = Method::Get;
  std::string target;  // as received, undecoded
  unsigned version = 11;
  Headers headers;     // names in lower case
  Body body;
  std::string peer;    // the client's address: the remote one, or the one a trusted proxy reports
  std::any user;       // attached by the middleware

  std::optional<std::string_view> header(std::string_view name) const;  // case-insensitive
};

// A body streamed from a file: `size` bytes of `path` from byte `offset`.
struct FileBody {
  std::string path;
  std::uint64_t size;
  std::uint64_t offset = 0;
};

// A body kept elsewhere (a cached page) and sent without a copy.
using SharedBytes = std::shared_ptr<const std::string>;

struct Response {
  int status = 200;
  // The framing fields (Content-Length, Connection, Transfer-Encoding) are
  // the transport's: it writes them once each, and drops any set here.
  Headers headers;
  std::variant<std::string, FileBody, SharedBytes> body;
  bool omit_body = false;  // 304: headers only, no Content-Length

  void set(std::string name, std::string value);
};

Response text_response(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
// The bytes of a body held in memory (owned or shared); empty for a file.
std::string_view buffered_bytes(const Response& res);
// The 304 answer, with the tag and without a body, when the request's
// "if-none-match" is "*" or lists a tag that matches `etag` by weak
// comparison (W/"x" matches "x"); repeated fields count as one list. The
// routes that ask answer GET and HEAD only, so a match is never a 412.
std::optional<Response> not_modified(const Request& req, std::string_view etag);
// 302/307 with a location header.
Response redirect(int status, std::string location);
std::string_view reason(int status);

using Handler = std::function<awaitable<Response>(Request&)>;
using Middleware = std::function<awaitable<Response>(Request&, const Handler& next)>;

// How long requests took, from their header received to their answer
// written, counted in buckets of fixed upper bounds (seconds) and one
// bucket past the last bound.
struct Durations {
  static constexpr std::array<double, 11> bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  // A reading taken while requests finish: the total is the sum of the
  // buckets, so that it always equals the last cumulative count.
  struct Snapshot {
    std::array<std::uint64_t, bounds.size()> at_most{};  // cumulative: requests within each bound
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };

  void observe(std::chrono::nanoseconds took);
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, bounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

// Counts of responses by status class (1xx..5xx) and the durations of the
// requests, read by the metrics task and the metrics page.
struct Counters {
  std::array<std::atomic<std::uint64_t>, 5> by_class{};
  Durations durations;
  void count(int status);
  std::uint64_t get(int cls) const { return by_class[static_cast<std::size_t>(cls - 1)].load(); }
};

class Server;

// An address and how many of its leading bits a peer must share with it.
struct Network {
  boost::asio::ip::address address;
  unsigned prefix = 0;

  bool contains(const boost::asio::ip::address& a) const;
};

// A server-wide resource: created in order before the first request,
// released in reverse order when the server stops.
struct Device {
  std::string name;
  std::function<void(Server&)> create;
  std::function<void()> release;
};

// Open connections at most by default: the soft descriptor limit less 64
// (half of a limit below 128) for the database, files and uploads, and
// 10,000 at most.
std::size_t default_max_connections();
inline constexpr std::size_t default_max_connections_per_address = 64;

struct Config {
  std::string host = "127.0.0.1";
  unsigned short port = 3000;
  int backlog = 64;
  unsigned threads = 0;           // 0: min(4, processors)
  std::uint64_t max_body_size = 16ull << 30;
  // A connection that receives nothing for this long is closed: between
  // requests and between two pieces of a body. A header begun must be whole
  // within it, or the answer is 408.
  std::chrono::seconds idle_timeout{60};
  // Open connections at most, in all and from one address: past either, the
  // oldest idle connection (of that address) is closed to admit a new one;
  // when none is idle, the new one is closed as soon as it is accepted.
  std::size_t max_connections = default_max_connections();
  std::size_t max_connections_per_address = default_max_connections_per_address;
  // Reverse proxies whose forwarding headers name the client (Request::peer);
  // their own connections are not capped per address. None by default.
  std::vector<Network> trusted_proxies;
};

class Server {
 public:
  explicit Server(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the devices (an exception from one aborts the start and is
  // rethrown after releasing the ones created), binds and serves until
  // stop() is called. `on_listening` runs once the socket is bound.
  void run(std::vector<Device> devices, Middleware middleware, Handler handler,
           const std::function<void(unsigned short port)>& on_listening = {});
  void stop();  // thread-safe

  asio::io_context& context();
  Counters& counters();
  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Threads of the pool that runs blocking work (SQLite, hashing, scrypt, file
// reads) off the threads that serve sockets.
inline constexpr unsigned blocking_threads = 4;

// Runs `work` on the blocking-work pool of the calling coroutine's execution
// context and resumes the coroutine on its own executor afterwards. Each
// context (each server's) has a pool of its own, made by its first offload;
// destroying the context waits for the work in flight.
awaitable<void> offload(std::function<void()> work);

template <typename F>
auto blocking(F f) -> awaitable<decltype(f())> {
  using R = decltype(f());
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    co_await offload([&] {
      try {
        f();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    co_await offload([&] {
      try {
        result.emplace(f());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace http
