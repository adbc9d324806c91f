// The transport: Beast and Asio I/O for every connection. Handlers see only
// the plain Request and Response of http.hpp.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fs/fs.hpp"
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

   private:
    SessionRegistry& registry_;
    std::uint64_t id_;
  };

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

// Read failures that need no answer: the peer left or went quiet, or the
// server closed the connection itself.
bool is_silent_end(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
}

std::string peer_address(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  auto ep = stream.socket().remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

// The plain request handlers see, with its body still to be read.
Request make_request(const BodyParser& parser, const std::string& peer, Body body) {
  const auto& msg = parser.get();
  Request req;
  req.method = method_of(msg.method());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.peer = peer;
  for (const auto& field : msg) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    req.headers.emplace_back(std::move(name), std::string(field.value()));
  }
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
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser_.get().version()};
      stream_.expires_after(idle_timeout_);
      auto [ec, n] = co_await bhttp::async_write(stream_, cont, asio::as_tuple(asio::use_awaitable));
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

bhttp::response_header<> make_header(const Request& req, const Response& res) {
  bhttp::response_header<> h;
  h.result(static_cast<unsigned>(res.status));
  h.version(req.version);
  for (const auto& [name, value] : res.headers) h.insert(name, value);
  return h;
}

}  // namespace

awaitable<void> offload(std::function<void()> work) {
  // The initiation captures by reference only: g++ 12 builds a lambda that
  // is written inside a co_await expression with its by-value captures at
  // the wrong place, so a captured executor lost a strand reference.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&work](auto handler) {
        asio::post(blocking_pool(), [&work, h = std::move(handler)]() mutable {
          work();
          // To the handler's associated executor: the coroutine's own.
          asio::post(std::move(h));
        });
      },
      asio::use_awaitable);
}

struct Server::Impl {
  Config cfg;
  // Declared before the context: coroutine frames that the context destroys
  // after stop() still unregister their sessions.
  SessionRegistry sessions;
  asio::io_context ioc;
  // On a strand of its own, so that stop() can close it while accept_loop
  // runs on another thread.
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  Counters counters;
  Middleware middleware;
  Handler handler;
  unsigned short bound_port = 0;

  explicit Impl(Config c) : cfg(std::move(c)), ioc(static_cast<int>(thread_count())) {}

  unsigned thread_count() const {
    if (cfg.threads != 0) return cfg.threads;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  }

  // Reads the next request's header, with the largest body bound; its body
  // is left to the handler. Nothing when the connection is to be closed; a
  // request that was too large or malformed has been answered by then.
  awaitable<bool> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               std::optional<BodyParser>& parser) {
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.body_limit(cfg.max_body_size);
    header_parser.header_limit(64 * 1024);
    stream.expires_after(cfg.idle_timeout);
    auto [ec, n] =
        co_await bhttp::async_read_header(stream, buffer, header_parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        co_await refuse(stream, 413, "Payload too large\n");
      } else if (!is_silent_end(ec)) {
        co_await refuse(stream, 400, "Bad request\n");
      }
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
    if (std::holds_alternative<std::string>(res.body)) co_return co_await write_buffered(stream, req, res, keep_alive);
    co_return co_await write_streamed(stream, req, res, keep_alive);
  }

  // Both writers count the status they actually send.
  awaitable<bool> write_buffered(beast::tcp_stream& stream, const Request& req, Response& res, bool keep_alive) {
    counters.count(res.status);
    auto& body = std::get<std::string>(res.body);
    bhttp::response<bhttp::string_body> out{make_header(req, res)};
    out.keep_alive(keep_alive);
    if (res.omit_body) {
      // A 304 carries no body and no Content-Length.
      bhttp::response<bhttp::empty_body> empty{out.base()};
      empty.keep_alive(keep_alive);
      bhttp::response_serializer<bhttp::empty_body> sr{empty};
      stream.expires_after(cfg.idle_timeout);
      auto [ec, n] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    }
    out.content_length(body.size());
    if (req.method != Method::Head) out.body() = std::move(body);
    bhttp::response_serializer<bhttp::string_body> sr{out};
    stream.expires_after(cfg.idle_timeout);
    boost::system::error_code ec;
    if (req.method == Method::Head) {
      std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
    }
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
    bhttp::response<bhttp::buffer_body> out{make_header(req, res)};
    out.keep_alive(keep_alive);
    out.content_length(file.size);
    out.body().data = nullptr;
    out.body().more = req.method != Method::Head && file.size > 0;
    bhttp::response_serializer<bhttp::buffer_body> sr{out};
    stream.expires_after(cfg.idle_timeout);
    auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return false;
    if (!out.body().more) co_return true;
    std::vector<char> chunk(chunk_size);
    std::uint64_t left = file.size;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ssize_t got = 0;
      const auto at = static_cast<off_t>(file.offset + (file.size - left));
      co_await offload([&] {
        do got = ::pread(fd->get(), chunk.data(), want, at);
        while (got < 0 && errno == EINTR);
      });
      if (got <= 0) co_return false;  // the file shrank under us: cut the connection
      left -= static_cast<std::uint64_t>(got);
      out.body().data = chunk.data();
      out.body().size = static_cast<std::size_t>(got);
      out.body().more = left > 0;
      stream.expires_after(cfg.idle_timeout);
      auto [ec, n] = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
    }
    co_return true;
  }

  // An answer that closes the connection: the rest of the request is never read.
  awaitable<void> refuse(beast::tcp_stream& stream, int status, std::string text) {
    Request r;
    Response answer = text_response(status, std::move(text));
    co_await write_buffered(stream, r, answer, false);
  }

  // One connection: requests answered in order until one side closes.
  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    SessionRegistry::Entry registered(sessions, stream);
    const std::string peer = peer_address(stream);
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);  // large bodies arrive in large reads
    for (;;) {
      std::optional<BodyParser> parser;
      if (!co_await read_request(stream, buffer, parser)) break;
      StreamedBody source(stream, buffer, *parser, cfg.idle_timeout);
      const auto declared = parser->content_length();
      Request req = make_request(*parser, peer,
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
      if (written && unread) co_await linger(stream);
      if (!written || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // Small responses go out at once instead of waiting for the peer's
      // delayed acknowledgement of the previous segment.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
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
      close_sessions();
    });
  }
};

void Counters::count(int status) {
  int cls = status / 100;
  if (cls >= 1 && cls <= 5) by_class[static_cast<std::size_t>(cls - 1)].fetch_add(1, std::memory_order_relaxed);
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
