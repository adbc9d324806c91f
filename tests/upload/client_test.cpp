// The uploader's HTTP client and its retries against a tiny loopback server
// that misbehaves on purpose: it drops connections, answers 503 or loses
// its answer, as a real network and a busy server can.
#include <arpa/inet.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.hpp"
#include "tests/support/param_names.hpp"
#include "upload/client.hpp"

namespace {

// What the server does with one connection.
enum class Act {
  Drop,           // closes it before reading anything
  DropAfterBody,  // reads the whole request, then closes without an answer
  Unavailable,    // reads the whole request, answers 503
  Created,        // 201
  Conflict,       // 409, as when the UUID is stored already
  Unauthorized,   // 401 before reading the body, as vardek-web does
};

class FaultyServer {
 public:
  explicit FaultyServer(std::vector<Act> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FaultyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  void serve() {
    for (std::size_t i = 0; i < script_.size(); ++i) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      handle(c, script_[i]);
      ::close(c);
    }
  }

  void handle(int c, Act act) {
    if (act == Act::Drop) return;
    std::string request;
    char buffer[65536];
    std::size_t head_end;
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (act == Act::Unauthorized) return answer(c, "401 Unauthorized", "Unauthorized!\n");
    const auto at = request.find("Content-Length: ");
    const std::size_t length = std::stoull(request.substr(at + 16));
    std::string body = request.substr(head_end + 4);
    while (body.size() < length) {
      const auto n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) return;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(body);
    }
    switch (act) {
      case Act::Unavailable: return answer(c, "503 Service Unavailable", "Too many uploads at once, try again later.\n");
      case Act::Created: return answer(c, "201 Created", "");
      case Act::Conflict: return answer(c, "409 Conflict", "Build with same uuid exists: x\n");
      default: return;
    }
  }

  static void answer(int c, const std::string& status, const std::string& body) {
    const std::string res = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, res.data(), res.size());
  }

  std::vector<Act> script_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
};

struct RetryCase {
  std::string name;
  std::vector<Act> script;
  bool idempotent;
  upload::Outcome outcome;
  int connections;
  std::string message;  // a part of the message
};

class Retries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retries, EndAsTheServerAnswers) {
  const RetryCase& c = GetParam();
  harness::TempDir dir;
  const std::string contents(300'000, 'x');  // more than one piece of the body
  harness::write_file(dir / "body", contents);
  upload::Body body = upload::Body::file({.path = "body", .source = dir / "body", .size = contents.size()});
  FaultyServer server(c.script);
  auto conn = upload::parse_url("http://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(conn);
  conn->user = "alice";
  conn->password = "secret";
  conn->timeout = std::chrono::seconds(5);
  upload::RetryPolicy policy{.retries = 3,
                             .first_delay = std::chrono::milliseconds(10),
                             .max_delay = std::chrono::milliseconds(50),
                             .idempotent = c.idempotent};
  std::vector<std::string> notes;
  const upload::Sent sent =
      upload::send(*conn, "/upload", body, policy, {}, [&](const std::string& n) { notes.push_back(n); });
  EXPECT_EQ(sent.outcome, c.outcome) << sent.message;
  EXPECT_NE(sent.message.find(c.message), std::string::npos) << sent.message;
  EXPECT_EQ(server.connections(), c.connections);
  EXPECT_EQ(notes.size(), static_cast<std::size_t>(c.connections - 1));
  for (const auto& received : server.bodies()) EXPECT_EQ(received, contents);
  for (const auto& n : notes) EXPECT_EQ(n.find("secret"), std::string::npos) << n;
}

using upload::Outcome;
INSTANTIATE_TEST_SUITE_P(
    All, Retries,
    ::testing::Values(
        RetryCase{"stored_at_once", {Act::Created}, true, Outcome::Stored, 1, "201"},
        RetryCase{"two_dropped_connections", {Act::Drop, Act::Drop, Act::Created}, true, Outcome::Stored, 3, "201"},
        RetryCase{"unavailable_once", {Act::Unavailable, Act::Created}, true, Outcome::Stored, 2, "201"},
        RetryCase{"answer_lost_then_conflict", {Act::DropAfterBody, Act::Conflict}, true, Outcome::Stored, 2,
                  "an earlier attempt stored it; the server answered 409"},
        RetryCase{"conflict_at_first_is_refused", {Act::Conflict}, true, Outcome::Refused, 1, "409: Build with same"},
        RetryCase{"wrong_credentials", {Act::Unauthorized}, true, Outcome::Refused, 1, "401: Unauthorized!"},
        RetryCase{"always_unavailable", {Act::Unavailable, Act::Unavailable, Act::Unavailable, Act::Unavailable},
                  true, Outcome::Unreachable, 4, "503"},
        RetryCase{"answer_lost_without_uuid_is_not_sent_again", {Act::DropAfterBody, Act::Created}, false,
                  Outcome::Unreachable, 1, "may have been stored"},
        RetryCase{"unavailable_without_uuid_is_retried", {Act::Unavailable, Act::Created}, false, Outcome::Stored, 2,
                  "201"}),
    test_support::param_names([](const RetryCase& c) { return c.name; }));

TEST(Retries, NobodyListeningIsUnreachable) {
  const unsigned short port = harness::free_port();
  harness::TempDir dir;
  harness::write_file(dir / "body", "x");
  upload::Body body = upload::Body::file({.path = "body", .source = dir / "body", .size = 1});
  auto conn = upload::parse_url("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(conn);
  int notes = 0;
  const upload::Sent sent = upload::send(*conn, "/upload", body, {.retries = 2, .first_delay = std::chrono::milliseconds(1)},
                                         {}, [&](const std::string&) { ++notes; });
  EXPECT_EQ(sent.outcome, Outcome::Unreachable);
  EXPECT_NE(sent.message.find("cannot connect"), std::string::npos) << sent.message;
  EXPECT_EQ(notes, 2);
}

TEST(Backoff, DoublesWithJitterUpToTheBound) {
  using ms = std::chrono::milliseconds;
  for (int i = 0; i < 50; ++i) {
    EXPECT_GE(upload::backoff(1, ms(100), ms(10000)), ms(50));
    EXPECT_LE(upload::backoff(1, ms(100), ms(10000)), ms(100));
    EXPECT_GE(upload::backoff(4, ms(100), ms(10000)), ms(400));
    EXPECT_LE(upload::backoff(4, ms(100), ms(10000)), ms(800));
    EXPECT_LE(upload::backoff(40, ms(100), ms(10000)), ms(10000));
  }
}

// One HTTPS exchange at a time over a self-signed certificate for the
// address 127.0.0.1 (made with the openssl command), answering 201.
class TlsServer {
 public:
  explicit TlsServer(const harness::TempDir& dir) : cert_(dir / "cert.pem"), key_(dir / "key.pem") {
    auto made = harness::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", key_, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1",
                              "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.status != 0) throw std::runtime_error("openssl req: " + made.err);
    ctx_.use_certificate_chain_file(cert_);
    ctx_.use_private_key_file(key_, boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  const std::string& cert() const { return cert_; }

 private:
  void serve() {
    for (;;) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, ctx_);
      boost::system::error_code ec;
      acceptor_.accept(stream.next_layer(), ec);
      if (ec) return;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused the certificate
      std::string request;
      boost::asio::read_until(stream, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
      const std::size_t head = request.find("\r\n\r\n") + 4;
      const std::size_t length = std::stoull(request.substr(request.find("Content-Length: ") + 16));
      if (request.size() < head + length)
        boost::asio::read(stream, boost::asio::dynamic_buffer(request), boost::asio::transfer_exactly(head + length - request.size()), ec);
      const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      boost::asio::write(stream, boost::asio::buffer(answer), ec);
      stream.shutdown(ec);
    }
  }

  std::string cert_, key_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

struct TlsCase {
  std::string name;
  std::string host;  // in the URL
  bool trust;        // give the certificate as --ca-file
  upload::Outcome outcome;
  std::string message;
};

class Tls : public ::testing::TestWithParam<TlsCase> {};

// The server's certificate must chain to a trusted root and name the host
// of the URL; a refusal is final, since no retry would change it.
TEST_P(Tls, VerifiesTheCertificateAndTheName) {
  const TlsCase& c = GetParam();
  harness::TempDir dir;
  TlsServer server(dir);
  harness::write_file(dir / "body", "record");
  upload::Body body = upload::Body::file({.path = "body", .source = dir / "body", .size = 6});
  auto conn = upload::parse_url("https://" + c.host + ":" + std::to_string(server.port()));
  ASSERT_TRUE(conn);
  if (c.trust) conn->ca_file = server.cert();
  int notes = 0;
  const upload::Sent sent = upload::send(*conn, "/upload", body, {.retries = 2, .first_delay = std::chrono::milliseconds(1)},
                                         {}, [&](const std::string&) { ++notes; });
  EXPECT_EQ(sent.outcome, c.outcome) << sent.message;
  EXPECT_NE(sent.message.find(c.message), std::string::npos) << sent.message;
  EXPECT_EQ(notes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, Tls,
    ::testing::Values(TlsCase{"trusted", "127.0.0.1", true, upload::Outcome::Stored, "201"},
                      TlsCase{"unknown_issuer", "127.0.0.1", false, upload::Outcome::Unreachable, "certificate is refused"},
                      TlsCase{"other_name", "localhost", true, upload::Outcome::Unreachable, "certificate is refused"}),
    test_support::param_names([](const TlsCase& c) { return c.name; }));

struct UrlCase {
  std::string url;
  bool ok;
  bool https;
  std::string host, port, base_path;
};

TEST(ParseUrl, TakesHttpAndHttpsOnlyWithoutCredentials) {
  for (const UrlCase& c : std::vector<UrlCase>{
           {"http://127.0.0.1:3000", true, false, "127.0.0.1", "3000", ""},
           {"https://builds.example/", true, true, "builds.example", "443", ""},
           {"http://[::1]:8080/vardek/", true, false, "::1", "8080", "/vardek"},
           {"http://host", true, false, "host", "80", ""},
           {"ftp://host/", false},
           {"http://alice:secret@host/", false},
           {"http://host/?x=1", false},
           {"not a url", false},
       }) {
    auto parsed = upload::parse_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.url;
    if (!parsed) {
      EXPECT_EQ(model::error_text(parsed.error()).find("secret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(parsed->https, c.https) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->base_path, c.base_path) << c.url;
  }
}

}  // namespace
