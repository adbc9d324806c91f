#include "platform/http/session.hpp"

#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "platform/fs/fs.hpp"

namespace http {

namespace bhttp = beast::http;
using namespace std::chrono_literals;

logging::Source& transport_log() {
  static logging::Source& s = logging::default_source();
  return s;
}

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

Method method_of(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get: return Method::Get;
    case bhttp::verb::post: return Method::Post;
    case bhttp::verb::head: return Method::Head;
    default: return Method::Other;
  }
}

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

// One connection. Lives in the frame of its coroutine, on the strand of
// its socket.
class Session {
 public:
  Session(const SessionShared& shared, tcp::socket socket, ConnectionLimits::Place place)
      : shared_(shared), stream_(std::move(socket)), place_(std::move(place)), registered_(shared.sessions, stream_),
        close_([&sessions = shared.sessions, id = registered_.id()] { sessions.close_later(id); }),
        deadline_(stream_) {
    buffer_.reserve(64 * 1024);  // large bodies arrive in large reads
  }

  // Requests answered in order until one side closes.
  awaitable<void> run() {
    for (;;) {
      std::optional<BodyParser> parser;
      if (!co_await read_request(parser)) break;
      const auto started = std::chrono::steady_clock::now();
      StreamedBody source(stream_, buffer_, *parser, shared_.cfg.idle_timeout);
      const auto declared = parser->content_length();
      Request req = make_request(*parser, place_.address(), shared_.trusted_proxies,
                                 Body(source, declared ? std::optional<std::uint64_t>(*declared) : std::nullopt));
      Response res = co_await dispatch(req);
      if (auto failed = req.body.error()) {
        if (*failed == BodyError::Broken) break;
        co_await refuse(*failed == BodyError::TooLarge ? 413 : 400,
                        *failed == BodyError::TooLarge ? "Payload too large\n" : "Bad request\n");
        break;
      }
      const bool unread = !req.body.finished();
      const bool keep_alive = parser->get().keep_alive() && !unread;
      const bool written = co_await write_response(req, res, keep_alive);
      // Before the connection may close, so that a client reading to the
      // end finds its request counted.
      shared_.counters.durations.observe(std::chrono::steady_clock::now() - started);
      if (written && unread) co_await linger();
      if (!written || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  // Reads the next request's header, with the largest body bound; its body
  // is left to the handler. Nothing when the connection is to be closed; a
  // request that was too large, malformed or late has been answered by then.
  // Waiting for a request, the connection may stay silent for the idle
  // timeout and is then closed without a word; a header begun has as long
  // again to be whole, or the answer is 408.
  awaitable<bool> read_request(std::optional<BodyParser>& parser) {
    if (buffer_.size() == 0) {
      // Idle until the first byte: a new connection past a cap may take its place.
      place_.idle(close_);
      stream_.expires_after(shared_.cfg.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(first_read_size),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec || !place_.busy()) co_return false;
      buffer_.commit(n);
    }
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.body_limit(shared_.cfg.max_body_size);
    header_parser.header_limit(64 * 1024);
    stream_.expires_never();
    deadline_.arm(shared_.cfg.idle_timeout);
    auto [ec, n] =
        co_await bhttp::async_read_header(stream_, buffer_, header_parser, asio::as_tuple(asio::use_awaitable));
    if (deadline_.disarm()) {
      // Its receiving side is shut: even a header completed at the last moment is answered so.
      co_await refuse(408, "Request timeout\n");
      co_return false;
    }
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        co_await refuse(413, "Payload too large\n");
      } else if (!is_silent_end(ec)) {
        co_await refuse(400, "Bad request\n");
      }
      co_return false;
    }
    if (!names_its_host(header_parser.get())) {
      co_await refuse(400, "Bad request: the Host header is missing or repeated\n",
                      header_parser.get().version());
      co_return false;
    }
    parser.emplace(std::move(header_parser));
    co_return true;
  }

  // After an answer to a request whose body was not read: stops sending,
  // then reads and drops a little of the body for a short while, so that
  // the peer can read the answer before the connection closes.
  awaitable<void> linger() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> sink(64 * 1024);
    std::size_t dropped = 0;
    stream_.expires_after(linger_time);
    while (dropped < linger_bytes) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      dropped += n;
    }
  }

  // The middleware and the handler; an exception from either is a 500.
  awaitable<Response> dispatch(Request& req) {
    try {
      if (shared_.middleware) co_return co_await shared_.middleware(req, shared_.handler);
      co_return co_await shared_.handler(req);
    } catch (const std::exception& e) {
      logging::err(transport_log(), "Unexpected exception from the user's handler: {}", e.what());
      logging::err(transport_log(), "Backtrace: handler for {} failed", req.target);
    }
    co_return text_response(500, "Internal server error\n");
  }

  // False when the connection cannot carry another response.
  awaitable<bool> write_response(const Request& req, Response& res, bool keep_alive) {
    if (std::holds_alternative<FileBody>(res.body)) co_return co_await write_streamed(req, res, keep_alive);
    co_return co_await write_buffered(req, res, keep_alive);
  }

  // Both writers count the status they actually send.
  awaitable<bool> write_buffered(const Request& req, Response& res, bool keep_alive) {
    shared_.counters.count(res.status);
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
    stream_.expires_after(shared_.cfg.idle_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, buffers, all_at_once, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Streams a file in large chunks; the reads run on the blocking pool.
  awaitable<bool> write_streamed(const Request& req, Response& res, bool keep_alive) {
    const auto& file = std::get<FileBody>(res.body);
    files::Result<files::UniqueFd> fd;
    co_await offload([&] { fd = files::open_read(file.path); });
    if (!fd) {
      logging::err(transport_log(), "Unexpected exception from the user's handler: {}", fd.error());
      Response err = text_response(500, "Internal server error\n");
      co_await write_buffered(req, err, false);
      co_return false;  // the answer said "Connection: close": close it
    }
    shared_.counters.count(res.status);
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
      stream_.expires_after(shared_.cfg.idle_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, buffers, all_at_once, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      head.clear();
    } while (left > 0);
    co_return true;
  }

  // An answer that closes the connection: the rest of the request is never read.
  awaitable<void> refuse(int status, std::string text, unsigned version = 11) {
    Request r;
    r.version = version;
    Response answer = text_response(status, std::move(text));
    co_await write_buffered(r, answer, false);
  }

  const SessionShared& shared_;
  beast::tcp_stream stream_;
  ConnectionLimits::Place place_;
  // After the stream: no path out of the session leaves an entry behind.
  SessionRegistry::Entry registered_;
  // Closes this connection from elsewhere (to admit a new one past a cap).
  std::function<void()> close_;
  HeaderDeadline deadline_;
  beast::flat_buffer buffer_;
};

}  // namespace

awaitable<void> serve_connection(const SessionShared& shared, tcp::socket socket, ConnectionLimits::Place place) {
  Session session(shared, std::move(socket), std::move(place));
  co_await session.run();
}

}  // namespace http
