#include "platform/http/http.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/log/log.hpp"
#include "tests/support/harness.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Reply = bhttp::response<bhttp::string_body>;

// A blocking client on one connection, writing raw request bytes and
// reading whole responses.
class Client {
 public:
  // `source`: the local address to connect from (any of 127.0.0.0/8).
  explicit Client(unsigned short port, const std::string& source = "127.0.0.1") : socket_(ioc_) {
    socket_.open(tcp::v4());
    socket_.bind({asio::ip::make_address(source), 0});
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
  // A response to HEAD has a length but no body.
  Reply read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }
  Reply get(const std::string& target, const std::string& headers = "") {
    send("GET " + target + " HTTP/1.1\r\nHost: test\r\n" + headers + "\r\n");
    return read();
  }
  std::size_t available() { return socket_.available(); }
  // True when the server has closed the connection and nothing is left.
  bool closed() {
    if (buffer_.size() != 0) return false;
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

class HttpServer : public ::testing::Test {
 protected:
  harness::TempDir dir;
  const std::string file = dir / "blob";
  const std::string contents = patterned(3 * 1024 * 1024 + 17);
  std::unique_ptr<http::Server> server;
  std::thread runner;
  unsigned short port = 0;

  std::mutex mutex;
  std::vector<std::string> events;  // devices, middleware and handler record what they did
  void record(std::string what) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(what));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::chrono::seconds idle_timeout{60};
  std::size_t max_connections = 100;
  std::size_t max_connections_per_address = 100;

  http::Config config() const {
    http::Config cfg;
    cfg.idle_timeout = idle_timeout;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.threads = 2;
    cfg.max_body_size = 1024;
    cfg.max_connections = max_connections;
    cfg.max_connections_per_address = max_connections_per_address;
    return cfg;
  }

  void SetUp() override { harness::write_file(file, contents); }
  void TearDown() override { stop(); }

  void start(http::Middleware middleware = {}, std::vector<http::Device> devices = {}) {
    server = std::make_unique<http::Server>(config());
    std::promise<unsigned short> listening;
    runner = std::thread([this, &listening, middleware = std::move(middleware), devices = std::move(devices)] {
      try {
        server->run(devices, middleware, [this](http::Request& r) { return route(r); },
                    [&](unsigned short p) { listening.set_value(p); });
      } catch (...) {
        listening.set_exception(std::current_exception());
      }
    });
    port = listening.get_future().get();
  }

  void stop() {
    if (!runner.joinable()) return;
    server->stop();
    runner.join();
  }

  // A connection inside a request from `source`: its handler has started
  // and waits for the rest of the body (finish_request sends it).
  std::unique_ptr<Client> inside_a_request(const std::string& source) {
    const auto before = recorded().size();
    auto c = std::make_unique<Client>(port, source);
    c->send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nab");
    while (recorded().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return c;
  }
  // A new connection from `source` that was served, trying again while it
  // is closed at once (no place free, none idle yet); none after a while.
  std::unique_ptr<Client> served_once_there_is_room(const std::string& source) {
    for (int i = 0; i < 100; ++i) {
      try {
        auto c = std::make_unique<Client>(port, source);
        if (c->get("/status/200").result_int() == 200) return c;
      } catch (const std::exception&) {
        // closed at once
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
  static int finish_request(Client& c) {
    c.send("cde");
    Reply r = c.read();
    EXPECT_TRUE(r.body().ends_with("\nabcde")) << r.body();
    return r.result_int();
  }

  http::awaitable<http::Response> route(http::Request& req) {
    const std::string& t = req.target;
    if (t.starts_with("/echo")) {
      record("handler");
      std::string user = req.user.has_value() ? std::any_cast<std::string>(req.user) : "-";
      auto body = co_await req.body.read_all(1 << 20);
      co_return http::text_response(
          200, fmt::format("{} {} {} {}\nx-custom={} user={}\n{}", static_cast<int>(req.method), req.target,
                           req.version, req.peer, req.header("X-CUSTOM").value_or("-"), user,
                           body.value_or("<unread>")));
    }
    if (t == "/pieces") {
      // The body's pieces as they come: their count and the bytes in all.
      std::size_t pieces = 0, bytes = 0;
      for (;;) {
        auto piece = co_await req.body.read();
        if (!piece) co_return http::text_response(400, "broken\n");
        if (piece->empty()) break;
        ++pieces;
        bytes += piece->size();
      }
      co_return http::text_response(200, fmt::format("{} {}", pieces, bytes));
    }
    if (t.starts_with("/status/")) co_return http::text_response(std::stoi(t.substr(8)), "status\n");
    if (t == "/not-modified") {
      http::Response res;
      res.status = 304;
      res.omit_body = true;
      res.set("etag", "\"abc\"");
      co_return res;
    }
    if (t == "/file" || t == "/file-prefix" || t == "/file-missing") {
      http::Response res;
      res.set("content-type", "application/octet-stream");
      if (t == "/file") res.body = http::FileBody{file, contents.size()};
      else if (t == "/file-prefix") res.body = http::FileBody{file, 1000};
      else res.body = http::FileBody{dir / "missing", 10};
      co_return res;
    }
    if (t == "/framed-by-handler") {
      // Framing is the transport's: these must not reach the wire.
      http::Response res = http::text_response(200, "framed\n");
      res.headers.emplace_back("Content-Length", "99");
      res.headers.emplace_back("connection", "close");
      res.headers.emplace_back("transfer-encoding", "chunked");
      co_return res;
    }
    if (t == "/throw") throw std::runtime_error("boom");
    if (t == "/blocking") {
      auto before = std::this_thread::get_id();
      auto worker = co_await http::blocking([] { return std::this_thread::get_id(); });
      auto after = std::this_thread::get_id();
      co_return http::text_response(200, fmt::format("{} {}", worker != before, worker != after));
    }
    if (t == "/blocking-throw") {
      co_await http::blocking([] { throw std::runtime_error("failed off the socket threads"); });
      co_return http::text_response(200, "unreachable");
    }
    co_return http::text_response(404, "not found\n");
  }
};

TEST_F(HttpServer, RequestAsTheHandlerSeesIt) {
  start();
  Client c(port);
  c.send("POST /echo/a%20b?x=1&y HTTP/1.1\r\nHost: test\r\nX-Custom: Value\r\nContent-Length: 4\r\n\r\ndata");
  Reply r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r.body(), fmt::format("{} /echo/a%20b?x=1&y 11 127.0.0.1\nx-custom=Value user=-\ndata",
                                  static_cast<int>(http::Method::Post)));
}

TEST_F(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  Client c(port);
  for (int i = 0; i < 2; ++i) {
    Reply r = c.get("/status/200");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_TRUE(r.keep_alive());
  }
  // Pipelined: both requests in one write, answered in order.
  c.send("GET /status/201 HTTP/1.1\r\nHost: test\r\n\r\nGET /status/202 HTTP/1.1\r\nHost: test\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 201);
  EXPECT_EQ(c.read().result_int(), 202);

  Reply last = c.get("/status/200", "Connection: close\r\n");
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(c.closed());
}

TEST_F(HttpServer, Http10) {
  start();
  struct Case {
    std::string headers;
    bool keep_alive;
  };
  for (const Case& k : std::vector<Case>{{"", false}, {"Connection: keep-alive\r\n", true}}) {
    SCOPED_TRACE(k.headers);
    Client c(port);
    c.send("GET /status/200 HTTP/1.0\r\n" + k.headers + "\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.version(), 10u);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "status\n");
    EXPECT_EQ(r.keep_alive(), k.keep_alive);
    if (k.keep_alive) EXPECT_EQ(c.get("/status/204").result_int(), 204);
    else EXPECT_TRUE(c.closed());
  }
}

// Connection says what the server then does, whatever the answer: the
// version's default unless the client asked otherwise or a body is unread.
TEST_F(HttpServer, ConnectionSaysWhatTheServerDoes) {
  start();
  struct Ask {
    std::string version;
    std::string header;
    bool keep_alive;
  };
  const std::vector<Ask> asks = {
      {"1.1", "", true},
      {"1.1", "Connection: close\r\n", false},
      {"1.1", "Connection: Keep-Alive\r\n", true},
      {"1.0", "", false},
      {"1.0", "Connection: keep-alive\r\n", true},
  };
  struct Answer {
    std::string request;  // method and target
    int status;
  };
  const std::vector<Answer> answers = {
      {"GET /status/200", 200},      {"GET /status/404", 404}, {"GET /status/401", 401},
      {"GET /status/204", 204},      {"GET /not-modified", 304}, {"GET /file-prefix", 200},
      {"HEAD /file-prefix", 200},    {"HEAD /status/200", 200},  {"GET /framed-by-handler", 200},
  };
  for (const auto& ask : asks)
    for (const auto& answer : answers) {
      const std::string what = answer.request + " HTTP/" + ask.version + " " + ask.header;
      Client c(port);
      c.send(answer.request + " HTTP/" + ask.version + "\r\nHost: test\r\n" + ask.header + "\r\n");
      Reply r = c.read(answer.request.starts_with("HEAD"));
      EXPECT_EQ(r.result_int(), answer.status) << what;
      EXPECT_EQ(r.keep_alive(), ask.keep_alive) << what;
      EXPECT_LE(r.count(bhttp::field::connection), 1u) << what;
      EXPECT_EQ(r.count(bhttp::field::transfer_encoding), 0u) << what;
      const bool content = answer.status != 204 && answer.status != 304;
      EXPECT_EQ(r.count(bhttp::field::content_length), content ? 1u : 0u) << what;
      if (ask.keep_alive) {
        EXPECT_EQ(c.get("/status/201").body(), "status\n") << what;
      } else {
        EXPECT_TRUE(c.closed()) << what;
      }
    }
}

// HTTP/1.1 requests name their host exactly once; HTTP/1.0 ones at most once.
TEST_F(HttpServer, RequestsWithoutOneHostAreRefused) {
  start();
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /status/200 HTTP/1.1\r\n", 400},
      {"GET /status/200 HTTP/1.1\r\nHost: a\r\nHost: a\r\n", 400},
      {"GET /status/200 HTTP/1.1\r\nHost: a\r\nhost: b\r\n", 400},
      {"GET /status/200 HTTP/1.0\r\nHost: a\r\nHost: b\r\n", 400},
      {"GET /status/200 HTTP/1.1\r\nHost: a\r\n", 200},
      {"GET /status/200 HTTP/1.1\r\nHost:\r\n", 200},  // a request without an authority
      {"GET /status/200 HTTP/1.0\r\n", 200},
  };
  for (const auto& k : cases) {
    Client c(port);
    c.send(k.head + "\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.result_int(), k.status) << k.head;
    if (k.status == 400) {
      EXPECT_EQ(r.body(), "Bad request: the Host header is missing or repeated\n") << k.head;
      EXPECT_FALSE(r.keep_alive()) << k.head;
      EXPECT_TRUE(c.closed()) << k.head;
    }
  }
}

TEST_F(HttpServer, HeadOfABufferedAnswerHasItsLengthAndNoBody) {
  start();
  Client c(port);
  c.send("HEAD /status/200 HTTP/1.1\r\nHost: test\r\n\r\n");
  Reply head = c.read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "7");
  // A body byte sent anyway would garble the next response.
  EXPECT_EQ(c.get("/status/201").body(), "status\n");
}

TEST_F(HttpServer, NotModifiedHasNoLengthAndNoBody) {
  start();
  Client c(port);
  Reply r = c.get("/not-modified");
  EXPECT_EQ(r.result_int(), 304);
  EXPECT_EQ(r[bhttp::field::etag], "\"abc\"");
  EXPECT_EQ(r.find(bhttp::field::content_length), r.end());
  EXPECT_EQ(r.find(bhttp::field::transfer_encoding), r.end());
  // Any stray body byte would garble the next response on the connection.
  Reply next = c.get("/status/200");
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_EQ(next.body(), "status\n");
}

TEST_F(HttpServer, FileBodiesAreByteExact) {
  start();
  Client c(port);
  Reply whole = c.get("/file");
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(whole[bhttp::field::content_length], std::to_string(contents.size()));
  EXPECT_TRUE(whole.body() == contents) << "body of " << whole.body().size() << " bytes differs";

  Reply prefix = c.get("/file-prefix");
  EXPECT_EQ(prefix.body(), contents.substr(0, 1000));

  c.send("HEAD /file HTTP/1.1\r\nHost: test\r\n\r\n");
  Reply head = c.read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(contents.size()));
  EXPECT_EQ(c.get("/status/200").body(), "status\n");

  // A file that cannot be opened is the server's failure, and the
  // connection is not reused.
  const auto errors_before = server->counters().get(5);
  Reply missing = c.get("/file-missing");
  EXPECT_EQ(missing.result_int(), 500);
  EXPECT_EQ(missing.body(), "Internal server error\n");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(server->counters().get(5), errors_before + 1) << "the status sent is the one counted";
}

TEST_F(HttpServer, ExpectContinueGetsTheInterimResponseBeforeTheBodyIsSent) {
  start();
  Client c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  Reply interim = c.read();
  EXPECT_EQ(interim.result_int(), 100);
  c.send("hello");
  Reply r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(r.body().ends_with("\nhello")) << r.body();
}

TEST_F(HttpServer, ABodyIsReadOnlyWhenTheHandlerAsksForIt) {
  start();
  // The answer comes without the body: no interim answer, and the
  // connection closes, since the unread body cannot be skipped.
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    Client c(port);
    c.send("POST /status/401 HTTP/1.1\r\nHost: test\r\n" + expect + "Content-Length: 1000\r\n\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.result_int(), 401) << expect;
    EXPECT_FALSE(r.keep_alive());
    EXPECT_TRUE(c.closed());
  }
  // A body that was read leaves the connection open for the next request.
  Client c(port);
  c.send("POST /pieces HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.read().body(), "1 5");
  EXPECT_EQ(c.get("/status/200").result_int(), 200);
}

TEST_F(HttpServer, DeadlinesFollowTheBodysProgress) {
  idle_timeout = std::chrono::seconds(1);
  start();
  // Steady: a byte every 300 ms for longer than the timeout.
  Client steady(port);
  steady.send("POST /pieces HTTP/1.1\r\nHost: test\r\nContent-Length: 8\r\n\r\n");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    steady.send("x");
  }
  Reply r = steady.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(r.body().ends_with(" 8")) << r.body();

  // Silent inside the body: cut off, without an answer.
  Client silent(port);
  silent.send("POST /pieces HTTP/1.1\r\nHost: test\r\nContent-Length: 8\r\n\r\nabc");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed());
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// A client silent before its request is closed without a word; one that
// began a header and went silent is told why.
TEST_F(HttpServer, ARequestBegunAndLeftUnfinishedIsATimeout) {
  idle_timeout = std::chrono::seconds(1);
  start();
  struct Case {
    std::string state;
    std::string sent;
    bool answered;  // a whole request was sent and its answer is read first
    int status;     // of the answer to the silence; 0: none
  };
  const std::vector<Case> cases = {
      {"connected, nothing sent", "", false, 0},
      {"idle after an answer", "GET /status/200 HTTP/1.1\r\nHost: test\r\n\r\n", true, 0},
      {"inside the request line", "GET /sta", false, 408},
      {"inside the header", "GET /status/200 HTTP/1.1\r\nHo", false, 408},
      {"after an answer, inside the next header", "GET /status/200 HTTP/1.1\r\nHost: test\r\n\r\nGET /", true,
       408},
  };
  for (const auto& k : cases) {
    Client c(port);
    if (!k.sent.empty()) c.send(k.sent);
    if (k.answered) {
      EXPECT_EQ(c.read().result_int(), 200) << k.state;
    }
    const auto before = std::chrono::steady_clock::now();
    if (k.status != 0) {
      Reply r = c.read();
      EXPECT_EQ(r.result_int(), k.status) << k.state;
      EXPECT_EQ(r.body(), "Request timeout\n") << k.state;
      EXPECT_FALSE(r.keep_alive()) << k.state;
    }
    EXPECT_TRUE(c.closed()) << k.state;
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << k.state;
    EXPECT_LT(waited, std::chrono::seconds(5)) << k.state;
  }
  // A header dripping in, a byte every 200 ms, never silent for the idle
  // timeout, is still bound by the deadline of the whole header.
  Client drip(port);
  drip.send("G");
  const auto before = std::chrono::steady_clock::now();
  for (char ch : std::string("ET /status/200 HTTP/1.1\r\nX: 1")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (drip.available() > 0) break;  // answered
    drip.send(std::string(1, ch));
  }
  EXPECT_EQ(drip.read().result_int(), 408);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1800));
}

// Past a cap a new connection is closed at once when every open one is
// inside a request; a place freed serves again.
TEST_F(HttpServer, ConnectionsAreCappedInAllAndPerAddress) {
  max_connections = 3;
  max_connections_per_address = 2;
  start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) held.push_back(inside_a_request("127.0.0.1"));
  Client third_from_one(port, "127.0.0.1");
  EXPECT_TRUE(third_from_one.closed()) << "past the cap per address";
  held.push_back(inside_a_request("127.0.0.2"));
  Client fourth_in_all(port, "127.0.0.3");
  EXPECT_TRUE(fourth_in_all.closed()) << "past the cap in all";

  // Once a connection from 127.0.0.1 has ended, that address is served again.
  held.front().reset();
  EXPECT_TRUE(served_once_there_is_room("127.0.0.1"));
  // The requests still held are answered as before.
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(finish_request(*held[i]), 200) << i;
}

// Past a cap an idle connection gives its place to the new one, whether it
// never sent a byte or was kept alive after an answer; a request in
// progress goes on. (Which idle one goes first: connection_limits_test.)
TEST_F(HttpServer, AtTheCapAnIdleConnectionMakesRoom) {
  max_connections = 2;
  start();
  Client never_asked(port);
  auto uploading = inside_a_request("127.0.0.1");
  auto first = served_once_there_is_room("127.0.0.2");
  ASSERT_TRUE(first);
  EXPECT_TRUE(never_asked.closed());
  auto second = served_once_there_is_room("127.0.0.3");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->closed()) << "kept alive after its answer";
  EXPECT_EQ(finish_request(*uploading), 200);
  EXPECT_EQ(second->get("/status/201").result_int(), 201);
}

TEST_F(HttpServer, BodyFailuresAreAnsweredByTheTransport) {
  start();
  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"zz\r\nabc\r\n0\r\n\r\n", 400},                      // no chunk size
      {"3\r\nabcdef\r\n0\r\n\r\n", 400},                     // a chunk longer than it says
      {"800\r\n" + std::string(2048, 'a') + "\r\n0\r\n\r\n", 413},  // past the bound
  };
  for (const auto& k : cases) {
    Client c(port);
    c.send("POST /pieces HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + k.body);
    EXPECT_EQ(c.read().result_int(), k.status) << k.body;
    EXPECT_TRUE(c.closed());
  }
}

TEST_F(HttpServer, AHandlerExceptionIsAnInternalErrorAndServingGoesOn) {
  std::vector<std::string> logged;
  logging::set_reporter([&](const logging::Message& m) {
    std::lock_guard lock(mutex);
    logged.emplace_back(logging::level_name(m.level));
    logged.back() += " " + std::string(m.text);
  });
  start();
  for (const char* target : {"/throw", "/blocking-throw"}) {
    Client c(port);
    Reply r = c.get(target);
    EXPECT_EQ(r.result_int(), 500) << target;
    EXPECT_EQ(r.body(), "Internal server error\n");
    EXPECT_EQ(c.get("/status/200").result_int(), 200);
  }
  EXPECT_EQ(Client(port).get("/status/200").result_int(), 200);
  logging::set_reporter(nullptr);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "ERROR Unexpected exception from the user's handler: boom");
  EXPECT_EQ(logged[2], "ERROR Unexpected exception from the user's handler: failed off the socket threads");
}

TEST_F(HttpServer, BadRequestsAreAnsweredAndClosed) {
  start();
  struct Case {
    std::string raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: test\r\nContent-Length: x\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 1025\r\n\r\n", 413},
      // A chunked body is refused once it passes the bound.
      {"POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') +
           "\r\n1\r\na\r\n0\r\n\r\n",
       413},
  };
  for (const auto& k : cases) {
    Client c(port);
    c.send(k.raw);
    Reply r = c.read();
    EXPECT_EQ(r.result_int(), k.status) << k.raw;
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(server->counters().get(4), cases.size());
  // A body of exactly the limit is accepted.
  Client c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'));
  EXPECT_EQ(c.read().result_int(), 200);
}

TEST_F(HttpServer, CountersByStatusClass) {
  start();
  Client c(port);
  for (const char* target : {"/status/200", "/status/201", "/not-modified", "/status/302", "/status/404",
                             "/status/401", "/status/403", "/status/503"})
    c.get(target);
  c.get("/throw");
  const auto& counters = server->counters();
  const std::vector<std::uint64_t> expected = {0, 2, 2, 3, 2};
  for (int cls = 1; cls <= 5; ++cls) EXPECT_EQ(counters.get(cls), expected[static_cast<std::size_t>(cls - 1)]) << cls;
}

TEST_F(HttpServer, MiddlewareRunsBeforeTheHandler) {
  start([this](http::Request& req, const http::Handler& next) -> http::awaitable<http::Response> {
    record("middleware");
    if (req.header("authorization") != "Basic secret") co_return http::text_response(401, "who are you\n");
    req.user = std::string("alice");
    co_return co_await next(req);
  });
  Client c(port);
  Reply denied = c.get("/echo");
  EXPECT_EQ(denied.result_int(), 401);
  EXPECT_EQ(recorded(), std::vector<std::string>{"middleware"});

  Reply allowed = c.get("/echo", "Authorization: Basic secret\r\n");
  EXPECT_EQ(allowed.result_int(), 200);
  EXPECT_NE(allowed.body().find("user=alice"), std::string::npos) << allowed.body();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"middleware", "middleware", "handler"}));
}

TEST_F(HttpServer, BlockingWorkRunsOffTheSocketThreads) {
  start();
  Client c(port);
  // The work runs on another thread than the handler before and after it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.get("/blocking").body(), "true true");
}

TEST_F(HttpServer, DevicesAreCreatedBeforeListeningAndReleasedAfterStop) {
  auto device = [this](std::string name) {
    return http::Device{name,
                        [this, name](http::Server& s) {
                          EXPECT_EQ(&s, server.get());
                          record(fmt::format("create {} port={}", name, s.port()));
                        },
                        [this, name] { record("release " + name); }};
  };
  start({}, {device("a"), device("b")});
  record(fmt::format("listening {}", port != 0));
  EXPECT_EQ(Client(port).get("/echo").result_int(), 200);
  stop();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"create a port=0", "create b port=0", "listening true", "handler",
                                                  "release b", "release a"}));
}

TEST_F(HttpServer, StopClosesIdleConnections) {
  start();
  Client c(port);
  EXPECT_EQ(c.get("/status/200").result_int(), 200);
  stop();
  EXPECT_TRUE(c.closed());
}

TEST_F(HttpServer, StopClosesConnectionsWhateverTheyWaitFor) {
  start();
  struct Case {
    std::string state;
    std::string sent;
    bool answered;  // a whole request was sent and its answer is read first
  };
  const std::vector<Case> cases = {
      {"connected, nothing sent", "", false},
      {"idle after an answer", "GET /status/200 HTTP/1.1\r\nHost: test\r\n\r\n", true},
      {"inside the header", "GET /status/200 HTTP/1.1\r\nHo", false},
      {"inside the body", "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc", false},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& k : cases) {
    clients.push_back(std::make_unique<Client>(port));
    if (!k.sent.empty()) clients.back()->send(k.sent);
    if (k.answered) {
      EXPECT_EQ(clients.back()->read().result_int(), 200) << k.state;
    }
  }
  // A connection that ended before the stop is no longer the server's to close.
  EXPECT_EQ(Client(port).get("/status/200", "Connection: close\r\n").result_int(), 200);

  const auto before = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "stop waited for a timeout";
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(clients[i]->closed()) << cases[i].state;
}

// What the application's database device raises for a file of another schema.
struct WrongVersion {
  long version;
};

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const WrongVersion& w) {
    return fmt::format("WrongVersion {}", w.version);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
}

TEST_F(HttpServer, AFailingStartReleasesWhatWasCreatedAndRethrows) {
  // A port that is taken makes listening fail after every device was made.
  asio::io_context ioc;
  tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});

  struct Case {
    std::function<void()> create_b;
    unsigned short port;
    std::vector<std::string> events;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {[] { throw WrongVersion{17}; }, 0, {"create a", "release a"}, "WrongVersion 17"},
      {[] { throw std::runtime_error("no database"); }, 0, {"create a", "release a"}, "no database"},
      {[] {},
       taken.local_endpoint().port(),
       {"create a", "create b", "create c", "release c", "release b", "release a"},
       "Address already in use"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.failure);
    events.clear();
    http::Config cfg = config();
    cfg.port = k.port;
    http::Server s(cfg);
    auto device = [this](std::string name, std::function<void()> create) {
      return http::Device{name,
                          [this, name, create](http::Server&) {
                            create();
                            record("create " + name);
                          },
                          [this, name] { record("release " + name); }};
    };
    bool listened = false;
    std::exception_ptr failure;
    try {
      s.run({device("a", [] {}), device("b", k.create_b), device("c", [] {})}, {},
            [this](http::Request& r) { return route(r); }, [&](unsigned short) { listened = true; });
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_THAT(describe(failure), ::testing::HasSubstr(k.failure));
    EXPECT_FALSE(listened);
    EXPECT_EQ(recorded(), k.events);
  }
}

}  // namespace

// Blocking work belongs to the context that offloaded it: a context that is
// destroyed while its work runs waits for that work (whose completion still
// refers to the context's executor) instead of leaving it to a pool that
// outlives it.
TEST(BlockingPool, DestroyingItsContextWaitsForTheWorkInFlight) {
  std::atomic<bool> started{false}, finished{false};
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> http::awaitable<void> {
          co_await http::blocking([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
          });
        },
        asio::detached);
    while (!started) ioc.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(finished);
}
