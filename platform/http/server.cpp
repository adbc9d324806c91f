// The transport: Beast and Asio I/O for every connection. Handlers see only
// the plain Request and Response of http.hpp.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/fs/fs.hpp"
#include "platform/http/connection_limits.hpp"
#include "platform/http/forwarded.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t chunk_size = 256 * 1024;
// A request body arrives in pieces of this size at most.
constexpr std::size_t body_piece_size = 512 * 1024;
// What is read and dropped of an unread body before its connection closes,
// so that the peer reads the answer instead of a reset.
constexpr std::size_t linger_bytes = 1 << 20;
constexpr auto linger_time = 1s;
// The first read of a request: its header, and often the start of its body.
constexpr std::size_t first_read_size = 64 * 1024;
// Out of descriptors, accepting pauses this long, doubling up to the most.
constexpr auto accept_pause_first = 50ms;
constexpr auto accept_pause_most = 1000ms;
// A warning repeated by every connection is logged at most this often.
constexpr auto warning_interval = 10s;

logging::Source& log_src() {
  static logging::Source& s = logging::default_source();
  return s;
}

Method method_of(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get: return Method::Get;
    case bhttp::verb::post: return Method::Post;
    case bhttp::verb::head: return Method::Head;
    default: return Method::Other;
  }
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(blocking_threads);
  return pool;
}

// Offloaded work from its start until its pool thread has posted the
// coroutine back and let go of the coroutine's executor. Posting copies that
// executor (a strand of some server's context) and releases the copy on the
// pool thread, possibly after the coroutine already ended: a server's
// context must outlive every such release, so it waits for none to be left.
std::atomic<std::size_t> offloads_in_flight{0};

void wait_for_offloads() {
  while (offloads_in_flight.load(std::memory_order_acquire) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The open connections, so that stop() can close idle keep-alive ones
// instead of waiting for their timeouts.
class SessionRegistry {
 public:
  // Registers a stream for as long as the value lives. A session declares
  // it after its stream, so no path out of the session, exceptions
  // included, leaves an entry behind.
  class Entry {
   public:
    Entry(SessionRegistry& registry, beast::tcp_stream& stream)
        : registry_(registry), id_(registry.add(stream)) {}
    ~Entry() { registry_.remove(id_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    std::uint64_t id() const { return id_; }

   private:
    SessionRegistry& registry_;
    std::uint64_t id_;
  };

  // Posts a close of the stream registered as `id`, if it still is, to its strand.
  void close_later(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(id); it != streams_.end()) asio::post(it->second.strand, [this, id] { close(id); });
  }

  // Posts a close of each registered stream to the stream's own strand,
  // then `done` once they have all run.
  void close_all(std::function<void()> done) {
    std::unique_lock lock(mutex_);
    if (streams_.empty()) {
      lock.unlock();
      done();
      return;
    }
    auto left = std::make_shared<std::atomic<std::size_t>>(streams_.size());
    for (const auto& [id, registered] : streams_)
      asio::post(registered.strand, [this, id, left, done] {
        close(id);
        if (left->fetch_sub(1) == 1) done();
      });
  }

 private:
  struct Registered {
    beast::tcp_stream* stream;
    asio::any_io_executor strand;  // kept here: stop() must not touch the stream from its own thread
  };

  std::uint64_t add(beast::tcp_stream& stream) {
    std::lock_guard lock(mutex_);
    streams_.emplace(next_id_, Registered{&stream, stream.get_executor()});
    return next_id_++;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    streams_.erase(id);
  }

  // Runs on the stream's strand; the session may have ended in the meantime.
  void close(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(id); it != streams_.end()) {
      boost::system::error_code ignored;
      it->second.stream->socket().close(ignored);
    }
  }

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Registered> streams_;
};

// Lets a warning that every new connection could repeat through at most once
// per interval, with the count of those held back since.
class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // The count held back since the last one let through; none: hold this one back.
  std::optional<std::uint64_t> pass() {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_, 0);
  }

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_ = 0;
};

// The deadline of a request header once its first bytes have arrived. The
// stream's own deadlines close the socket; this one only shuts its receiving
// side, so that the reads in progress end and the client can still be
// answered 408. The timer runs on the stream's strand, like the session.
class HeaderDeadline {
 public:
  explicit HeaderDeadline(beast::tcp_stream& stream)
      : timer_(stream.get_executor()), state_(std::make_shared<State>(State{.stream = &stream})) {}
  ~HeaderDeadline() { state_->stream = nullptr; }
  HeaderDeadline(const HeaderDeadline&) = delete;
  HeaderDeadline& operator=(const HeaderDeadline&) = delete;

  void arm(std::chrono::seconds after) {
    state_->fired = false;
    timer_.expires_after(after);
    // A handler already queued when the deadline was disarmed or the
    // session ended finds another generation, or no stream.
    timer_.async_wait([state = state_, generation = state_->generation](const boost::system::error_code& ec) {
      if (ec || !state->stream || state->generation != generation) return;
      state->fired = true;
      boost::system::error_code ignored;
      state->stream->socket().shutdown(tcp::socket::shutdown_receive, ignored);
    });
  }

  // Whether the deadline passed.
  bool disarm() {
    ++state_->generation;
    timer_.cancel();
    return state_->fired;
  }

 private:
  struct State {
    beast::tcp_stream* stream;
    std::uint64_t generation = 0;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Accepting fails for want of descriptors, buffers or memory: trying again
// at once would fail again.
bool out_of_resources(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// Read failures that need no answer: the peer left or went quiet, or the
// server closed the connection itself.
bool is_silent_end(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
}

// How an answer is framed on the connection: the transport alone decides it,
// so handlers set none of these fields.
struct Framing {
  unsigned version = 11;  // of the request answered
  bool keep_alive = false;
  std::optional<std::uint64_t> length;  // Content-Length; none for an answer without content
};

bool is_framing_field(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "connection") ||
         beast::iequals(name, "transfer-encoding") || beast::iequals(name, "keep-alive");
}

// The status line and header of every answer, interim ones included, in one
// string (a small answer then costs one buffer and one write): the handler's
// fields in order but for framing fields, which only this writes once each.
// Connection is written where the version's default is not what happens
// (HTTP/1.1 keeps a connection, HTTP/1.0 closes it); an interim answer says
// nothing of either.
std::string header_text(int status, const Headers& headers, const Framing& framing) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string out;
  out.reserve(256);
  out += "HTTP/";
  out += static_cast<char>('0' + framing.version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + framing.version % 10);
  out += ' ';
  out += std::to_string(status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    if (is_framing_field(name)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (status >= 200) {
    if (framing.version >= 11 && !framing.keep_alive) out += "Connection: close\r\n";
    if (framing.version < 11 && framing.keep_alive) out += "Connection: keep-alive\r\n";
  }
  if (framing.length) {
    out += "Content-Length: ";
    out += std::to_string(*framing.length);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Answers that carry no content, and so neither a body nor a length.
bool without_content(const Response& res) {
  return res.omit_body || res.status < 200 || res.status == 204 || res.status == 304;
}

// Whether the request names its host as HTTP/1.1 requires: once, and at
// least once from an HTTP/1.1 client.
bool names_its_host(const bhttp::request_header<>& header) {
  const auto [first, last] = header.equal_range(bhttp::field::host);
  const auto count = std::distance(first, last);
  return count == 1 || (count == 0 && header.version() < 11);
}

using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

// The plain request handlers see, with its body still to be read.
Request make_request(const BodyParser& parser, const std::string& peer, const TrustedProxies& proxies, Body body) {
  const auto& msg = parser.get();
  Request req;
  req.method = method_of(msg.method());
  req.target = std::string(msg.target());
  req.version = msg.version();
  for (const auto& field : msg) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    req.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  req.peer = proxies.client(peer, req.headers);
  req.body = std::move(body);
  return req;
}

// A request body read from the connection in pieces, each read with its own
// deadline, so that a body arriving steadily is never cut off.
class StreamedBody final : public Body::Source {
 public:
  StreamedBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, BodyParser& parser,
               std::chrono::seconds idle_timeout)
      : stream_(stream), buffer_(buffer), parser_(parser), idle_timeout_(idle_timeout),
        expects_continue_(beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {}

  bool done() const override { return parser_.is_done(); }

  awaitable<Body::Piece> read() override {
    if (parser_.is_done()) co_return std::string_view{};
    // Clients that ask wait for this answer (curl: one second) before sending the body.
    if (expects_continue_) {
      expects_continue_ = false;
      const std::string cont = header_text(100, {}, Framing{.version = parser_.get().version()});
      stream_.expires_after(idle_timeout_);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(BodyError::Broken);
    }
    // Two buffers in turn: a piece stays valid while the next one is read.
    std::vector<char>& piece = pieces_[next_];
    next_ ^= 1;
    piece.resize(body_piece_size);
    auto& body = parser_.get().body();
    body.data = piece.data();
    body.size = piece.size();
    while (!parser_.is_done() && body.size > 0) {
      stream_.expires_after(idle_timeout_);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) break;
      if (ec) co_return std::unexpected(body_error(ec));
    }
    const std::size_t filled = piece.size() - body.size;
    body.data = nullptr;
    co_return std::string_view(piece.data(), filled);
  }

 private:
  // The parser's own errors, but for a message cut short, mean a bad body;
  // everything else means the connection is gone.
  static BodyError body_error(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return BodyError::TooLarge;
    const bool parsing = ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category();
    if (parsing && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream)
      return BodyError::Malformed;
    return BodyError::Broken;
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  BodyParser& parser_;
  std::chrono::seconds idle_timeout_;
  bool expects_continue_;
  std::array<std::vector<char>, 2> pieces_;
  std::size_t next_ = 0;
};

// Asio hands the kernel 64 KiB per write by default; a large body goes in
// as few writes as the socket takes.
std::size_t all_at_once(const boost::system::error_code& ec, std::size_t) { return ec ? 0 : std::size_t{1} << 30; }

}  // namespace

std::size_t default_max_connections() {
  constexpr std::size_t headroom = 64, most = 10000;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return std::clamp(soft >= 2 * headroom ? soft - headroom : soft / 2, std::size_t{1}, most);
}

awaitable<void> offload(std::function<void()> work) {
  // The initiation captures by reference only: g++ 12 builds a lambda that
  // is written inside a co_await expression with its by-value captures at
  // the wrong place, so a captured executor lost a strand reference.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&work](auto handler) {
        offloads_in_flight.fetch_add(1, std::memory_order_relaxed);
        asio::post(blocking_pool(), [&work, h = std::move(handler)]() mutable {
          work();
          // To the handler's associated executor: the coroutine's own. The
          // moved-from handler holds no frame and no executor.
          asio::post(std::move(h));
          offloads_in_flight.fetch_sub(1, std::memory_order_release);
        });
      },
      asio::use_awaitable);
}

struct Server::Impl {
  Config cfg;
  // Declared before the context: coroutine frames that the context destroys
  // after stop() still unregister their sessions.
  SessionRegistry sessions;
  ConnectionLimits connections{cfg.max_connections, cfg.max_connections_per_address};
  TrustedProxies trusted_proxies{cfg.trusted_proxies};
  asio::io_context ioc;
  // On a strand of its own, so that stop() can close it while accept_loop
  // runs on another thread.
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  // The accept loop's own, on the acceptor's strand.
  asio::steady_timer accept_pause{acceptor.get_executor()};
  Throttle pause_warnings{warning_interval};
  Throttle refusal_warnings{warning_interval};
  Throttle reclaim_warnings{warning_interval};
  Counters counters;
  Middleware middleware;
  Handler handler;
  unsigned short bound_port = 0;

  explicit Impl(Config c) : cfg(std::move(c)), ioc(static_cast<int>(thread_count())) {}
  ~Impl() { wait_for_offloads(); }

  unsigned thread_count() const {
    if (cfg.threads != 0) return cfg.threads;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  }

  // Reads the next request's header, with the largest body bound; its body
  // is left to the handler. Nothing when the connection is to be closed; a
  // request that was too large, malformed or late has been answered by then.
  // Waiting for a request, the connection may stay silent for the idle
  // timeout and is then closed without a word; a header begun has as long
  // again to be whole, or the answer is 408.
  awaitable<bool> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderDeadline& deadline,
                               ConnectionLimits::Place& place, const std::function<void()>& close,
                               std::optional<BodyParser>& parser) {
    if (buffer.size() == 0) {
      // Idle until the first byte: a new connection past a cap may take its place.
      place.idle(close);
      stream.expires_after(cfg.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(first_read_size),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec || !place.busy()) co_return false;
      buffer.commit(n);
    }
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.body_limit(cfg.max_body_size);
    header_parser.header_limit(64 * 1024);
    stream.expires_never();
    deadline.arm(cfg.idle_timeout);
    auto [ec, n] =
        co_await bhttp::async_read_header(stream, buffer, header_parser, asio::as_tuple(asio::use_awaitable));
    if (deadline.disarm()) {
      // Its receiving side is shut: even a header completed at the last moment is answered so.
      co_await refuse(stream, 408, "Request timeout\n");
      co_return false;
    }
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        co_await refuse(stream, 413, "Payload too large\n");
      } else if (!is_silent_end(ec)) {
        co_await refuse(stream, 400, "Bad request\n");
      }
      co_return false;
    }
    if (!names_its_host(header_parser.get())) {
      co_await refuse(stream, 400, "Bad request: the Host header is missing or repeated\n",
                      header_parser.get().version());
      co_return false;
    }
    parser.emplace(std::move(header_parser));
    co_return true;
  }

  // After an answer to a request whose body was not read: stops sending,
  // then reads and drops a little of the body for a short while, so that
  // the peer can read the answer before the connection closes.
  awaitable<void> linger(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> sink(64 * 1024);
    std::size_t dropped = 0;
    stream.expires_after(linger_time);
    while (dropped < linger_bytes) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      dropped += n;
    }
  }

  // The middleware and the handler; an exception from either is a 500.
  awaitable<Response> dispatch(Request& req) {
    try {
      if (middleware) co_return co_await middleware(req, handler);
      co_return co_await handler(req);
    } catch (const std::exception& e) {
      logging::err(log_src(), "Unexpected exception from the user's handler: {}", e.what());
      logging::err(log_src(), "Backtrace: handler for {} failed", req.target);
    }
    co_return text_response(500, "Internal server error\n");
  }

  // False when the connection cannot carry another response.
  awaitable<bool> write_response(beast::tcp_stream& stream, const Request& req, Response& res, bool keep_alive) {
    if (std::holds_alternative<FileBody>(res.body)) co_return co_await write_streamed(stream, req, res, keep_alive);
    co_return co_await write_buffered(stream, req, res, keep_alive);
  }

  // Both writers count the status they actually send.
  awaitable<bool> write_buffered(beast::tcp_stream& stream, const Request& req, Response& res, bool keep_alive) {
    counters.count(res.status);
    // The body stays where it is (the response, or a cached page it shares)
    // until the write ends. An answer without content (204, 304) carries no
    // body and no Content-Length; a HEAD answer the length of the body it
    // does not carry.
    const bool empty = without_content(res);
    const std::string_view body = empty || req.method == Method::Head ? std::string_view() : buffered_bytes(res);
    const std::string head = header_text(
        res.status, res.headers,
        Framing{.version = req.version,
                .keep_alive = keep_alive,
                .length = empty ? std::nullopt : std::optional<std::uint64_t>(buffered_bytes(res).size())});
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
    stream.expires_after(cfg.idle_timeout);
    auto [ec, n] = co_await asio::async_write(stream, buffers, all_at_once, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Streams a file in large chunks; the reads run on the blocking pool.
  awaitable<bool> write_streamed(beast::tcp_stream& stream, const Request& req, Response& res, bool keep_alive) {
    const auto& file = std::get<FileBody>(res.body);
    files::Result<files::UniqueFd> fd;
    co_await offload([&] { fd = files::open_read(file.path); });
    if (!fd) {
      logging::err(log_src(), "Unexpected exception from the user's handler: {}", fd.error());
      Response err = text_response(500, "Internal server error\n");
      co_await write_buffered(stream, req, err, false);
      co_return false;  // the answer said "Connection: close": close it
    }
    counters.count(res.status);
    // The header goes out with the first piece of the file.
    std::string head = header_text(res.status, res.headers,
                                   Framing{.version = req.version, .keep_alive = keep_alive, .length = file.size});
    std::uint64_t left = req.method == Method::Head ? 0 : file.size;
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_size)));
    do {
      ssize_t got = 0;
      if (left > 0) {
        const auto at = static_cast<off_t>(file.offset + (file.size - left));
        co_await offload([&] {
          do got = ::pread(fd->get(), chunk.data(), chunk.size() < left ? chunk.size() : left, at);
          while (got < 0 && errno == EINTR);
        });
        if (got <= 0) co_return false;  // the file shrank under us: cut the connection
        left -= static_cast<std::uint64_t>(got);
      }
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                      asio::buffer(chunk.data(), static_cast<std::size_t>(got))};
      stream.expires_after(cfg.idle_timeout);
      auto [ec, n] = co_await asio::async_write(stream, buffers, all_at_once, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      head.clear();
    } while (left > 0);
    co_return true;
  }

  // An answer that closes the connection: the rest of the request is never read.
  awaitable<void> refuse(beast::tcp_stream& stream, int status, std::string text, unsigned version = 11) {
    Request r;
    r.version = version;
    Response answer = text_response(status, std::move(text));
    co_await write_buffered(stream, r, answer, false);
  }

  // One connection: requests answered in order until one side closes.
  // `place` counts the connection against the caps until the session ends.
  awaitable<void> session(tcp::socket socket, ConnectionLimits::Place place) {
    beast::tcp_stream stream(std::move(socket));
    SessionRegistry::Entry registered(sessions, stream);
    const std::function<void()> close = [this, id = registered.id()] { sessions.close_later(id); };
    HeaderDeadline deadline(stream);
    const std::string& peer = place.address();
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);  // large bodies arrive in large reads
    for (;;) {
      std::optional<BodyParser> parser;
      if (!co_await read_request(stream, buffer, deadline, place, close, parser)) break;
      const auto started = std::chrono::steady_clock::now();
      StreamedBody source(stream, buffer, *parser, cfg.idle_timeout);
      const auto declared = parser->content_length();
      Request req = make_request(*parser, peer, trusted_proxies,
                                 Body(source, declared ? std::optional<std::uint64_t>(*declared) : std::nullopt));
      Response res = co_await dispatch(req);
      if (auto failed = req.body.error()) {
        if (*failed == BodyError::Broken) break;
        co_await refuse(stream, *failed == BodyError::TooLarge ? 413 : 400,
                        *failed == BodyError::TooLarge ? "Payload too large\n" : "Bad request\n");
        break;
      }
      const bool unread = !req.body.finished();
      const bool keep_alive = parser->get().keep_alive() && !unread;
      const bool written = co_await write_response(stream, req, res, keep_alive);
      // Before the connection may close, so that a client reading to the
      // end finds its request counted.
      counters.durations.observe(std::chrono::steady_clock::now() - started);
      if (written && unread) co_await linger(stream);
      if (!written || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Accepts until the acceptor closes. Out of descriptors (or buffers, or
  // memory) it pauses, leaving the clients waiting in the backlog, instead
  // of failing again at once.
  awaitable<void> accept_loop() {
    std::chrono::milliseconds pause = accept_pause_first;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        if (out_of_resources(ec)) {
          if (auto held = pause_warnings.pass())
            logging::warn(log_src(), "Cannot accept a connection: {}; pausing {} ms ({} more pauses not logged)",
                          ec.message(), pause.count(), *held);
          accept_pause.expires_after(pause);
          co_await accept_pause.async_wait(asio::as_tuple(asio::use_awaitable));
          pause = std::min<std::chrono::milliseconds>(pause * 2, accept_pause_most);
        }
        continue;
      }
      pause = accept_pause_first;
      admit(std::move(socket));
    }
  }

  // Starts the session of a new connection, in the place of the oldest idle
  // one past a cap, or closes it at once when none is idle.
  void admit(tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;  // already gone: the socket closes with its value
    const std::string address = remote.address().to_string();
    // A proxy speaks for many clients: only the cap in all bounds it.
    auto entered = connections.enter(address, !trusted_proxies.trusts(remote.address()));
    if (entered.reclaimed) {
      if (auto held = reclaim_warnings.pass())
        logging::warn(log_src(), "Closing an idle connection from {} to admit one from {} ({} more not logged)",
                      *entered.reclaimed, address, *held);
    }
    if (!entered.place) {
      if (auto held = refusal_warnings.pass())
        logging::warn(log_src(),
                      "Closing a new connection from {}: {} connections in all or {} from one address are open "
                      "and none is idle ({} more not logged)",
                      address, cfg.max_connections, cfg.max_connections_per_address, *held);
      socket.close(ec);
      return;
    }
    // Small responses go out at once instead of waiting for the peer's
    // delayed acknowledgement of the previous segment.
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket), std::move(*entered.place)), asio::detached);
  }

  void listen() {
    auto address = asio::ip::make_address(cfg.host);
    tcp::endpoint ep(address, cfg.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(ep);
    acceptor.listen(cfg.backlog);
    bound_port = acceptor.local_endpoint().port();
  }

  // Asio objects are not safe to use from two threads at once: each close
  // runs on the strand of what it closes, and the context stops once the
  // acceptor and every connection are closed.
  void stop() {
    auto close_sessions = [this] { sessions.close_all([this] { ioc.stop(); }); };
    asio::post(acceptor.get_executor(), [this, close_sessions] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      accept_pause.cancel();
      close_sessions();
    });
  }
};

void Counters::count(int status) {
  int cls = status / 100;
  if (cls >= 1 && cls <= 5) by_class[static_cast<std::size_t>(cls - 1)].fetch_add(1, std::memory_order_relaxed);
}

void Durations::observe(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())), std::memory_order_relaxed);
}

Durations::Snapshot Durations::snapshot() const {
  Snapshot s;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    s.count += buckets_[i].load(std::memory_order_relaxed);
    if (i < s.at_most.size()) s.at_most[i] = s.count;
  }
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

Server::Server(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
Server::~Server() = default;

asio::io_context& Server::context() { return impl_->ioc; }
Counters& Server::counters() { return impl_->counters; }
unsigned short Server::port() const { return impl_->bound_port; }
void Server::stop() { impl_->stop(); }

void Server::run(std::vector<Device> devices, Middleware middleware, Handler handler,
                 const std::function<void(unsigned short)>& on_listening) {
  impl_->middleware = std::move(middleware);
  impl_->handler = std::move(handler);
  std::vector<Device*> created;
  auto release_all = [&] {
    for (auto it = created.rbegin(); it != created.rend(); ++it)
      if ((*it)->release) (*it)->release();
    created.clear();
  };
  try {
    for (auto& d : devices) {
      if (d.create) d.create(*this);
      created.push_back(&d);
    }
    impl_->listen();
  } catch (...) {
    release_all();
    throw;
  }
  if (on_listening) on_listening(impl_->bound_port);
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < impl_->thread_count(); ++i) workers.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : workers) t.join();
  release_all();
}

}  // namespace http
