/*
 * Sends one upload as a hand-built HTTP/1.1 POST over a plain or TLS Boost.Beast stream, and
 * repeats it under a retry policy. post resolves and connects, sets up certificate and name checks
 * and the handshake for HTTPS, and then calls exchange. exchange writes the head, streams the body
 * in fixed pieces and has read_answer parse the final answer. Each asynchronous step goes through
 * await, which runs post's own io_context until that one operation ends, so every step blocks, and
 * each step's deadline is set on the lowest tcp_stream layer just before it starts. send sorts
 * each Attempt into stored, refused or unreachable, and between tries sleeps for the larger of the
 * jittered backoff and the server's Retry-After.
 */
#include "upload/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/base/base64.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/quote.hpp"

namespace upload {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Body pieces are 256 KiB (1 << 18 bytes), and each written piece gets a fresh deadline and a
// progress call.
constexpr std::size_t piece_size = 1 << 18;
// At most 64 KiB of an answer's body is kept. A longer body still yields its status and the kept
// prefix, because read_answer accepts the body_limit error once the header is complete.
constexpr std::uint64_t answer_body_limit = 64 << 10;
// After a write fails, how long an answer the server sent first may take.
constexpr std::chrono::seconds early_answer_wait{5};

// Runs one asynchronous operation to its end; `start` is given the handler.
template <typename Start>
error_code await(asio::io_context& ioc, Start start) {
  // The result stays would_block if run() comes back without the handler having been called.
  error_code result = asio::error::would_block;
  start([&result](error_code ec, auto&&...) { result = ec; });
  // run() returns once the context is out of work and leaves it stopped, so the same context could
  // not run the next operation without restart().
  ioc.restart();
  ioc.run();
  return result;
}

// Beast's tcp_stream reports an expired deadline as beast::error::timeout, whose message is
// replaced by a short text.
std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// The value of the Authorization field after "Basic ".
std::string basic_credentials(const Connection& c) { return base::base64_encode(c.user + ":" + c.password); }

// The head carries the full body size as Content-Length, so exactly that many bytes must follow
// it. A host containing a colon is an IPv6 literal and gets brackets: host ::1 with port 8443
// gives Host: [::1]:8443. Connection: close matches post, which opens a fresh connection for each
// attempt.
std::string request_head(const Connection& c, const std::string& target, std::uint64_t length) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: vardek-upload\r\nAuthorization: Basic {}\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      target, c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host, c.port,
      basic_credentials(c), length);
}

// How long the server asks to wait: a number of seconds or an HTTP-date,
// at most a day (the retry policy bounds it further); none when absent or
// unreadable.
std::optional<std::chrono::seconds> retry_after(const bhttp::response<bhttp::string_body>& res) {
  // One day in seconds, the cap for both forms.
  constexpr std::int64_t most = 86400;
  auto it = res.find("Retry-After");
  if (it == res.end()) return std::nullopt;
  const std::string_view text(it->value().data(), it->value().size());
  // Digits only means delta-seconds: "120" gives 120 s. from_chars leaves `seconds` untouched when
  // the number overflows, so a twenty-digit value reads as the one-day cap.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = most;  // also for a number too long to read
    std::from_chars(text.data(), text.data() + text.size(), seconds);
    return std::chrono::seconds(std::min(seconds, most));
  }
  // Anything else must be an HTTP-date, or the header counts as absent.
  const auto date = base::of_http_date(text);
  if (!date) return std::nullopt;
  // Counted from the answer's own Date where it has one: clocks differ.
  const auto sent = res.find(bhttp::field::date);
  const auto now = sent == res.end() ? std::nullopt
                                     : base::of_http_date(std::string_view(sent->value().data(), sent->value().size()));
  // Worked example: Retry-After at 10:00:30 and Date at 10:00:00 give 30 s. A date already past
  // gives a negative difference, which is clamped to 0.
  const std::int64_t seconds = base::to_unix_seconds(*date) - base::to_unix_seconds(now.value_or(base::now()));
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, most));
}

// The final answer on the stream, if one comes within the stream's
// deadline; interim (1xx) answers before it, such as "100 Continue", are
// passed over, a bounded number of them.
template <typename Stream>
std::expected<Answer, std::string> read_answer(asio::io_context& ioc, Stream& stream) {
  constexpr int max_interim = 16;
  beast::flat_buffer buffer;  // kept across answers: the next may have come with the last
  // Up to max_interim + 1 reads are made: 16 interim answers can be skipped, and the 17th read
  // must be final.
  for (int interim = 0; interim <= max_interim; ++interim) {
    // Each parser holds one message, so every answer gets a new one while the buffer carries any
    // bytes already read.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(answer_body_limit);
    const error_code ec = await(ioc, [&](auto handler) { bhttp::async_read(stream, buffer, parser, handler); });
    // A body over the limit after a complete header still has a usable status, so it is returned
    // with the truncated body instead of as a failure.
    if (ec && !(parser.is_header_done() && ec == bhttp::error::body_limit))
      return std::unexpected("no answer: " + describe(ec));
    const auto& res = parser.get();
    const int status = static_cast<int>(res.result_int());
    // 101 is not skipped: it is returned as a final answer, and send treats it as a refusal.
    if (status >= 100 && status < 200 && status != 101) continue;
    return Answer{.status = status, .body = res.body(), .retry_after = retry_after(res)};
  }
  return std::unexpected(fmt::format("no answer: more than {} interim answers", max_interim));
}

// The request over a connected (and for HTTPS, shaken hands) stream.
template <typename Stream>
Attempt exchange(asio::io_context& ioc, Stream& stream, const Connection& c, const std::string& target, Body& body,
                 const Progress& progress) {
  // For HTTPS the deadline must be set on the tcp_stream beneath the TLS layer, since only that
  // layer enforces expiry.
  auto& lowest = beast::get_lowest_layer(stream);
  Attempt attempt;
  // A server may answer and close before reading the whole body, for example to refuse it. The
  // failed write is then replaced by that answer if it arrives within early_answer_wait, and the
  // write failure is reported only when none comes.
  const auto early_answer = [&](std::string failure) {
    lowest.expires_after(early_answer_wait);
    if (auto answer = read_answer(ioc, stream)) attempt.answer = std::move(*answer);
    else attempt.failure = std::move(failure);
    return attempt;
  };
  const std::string head = request_head(c, target, body.size());
  lowest.expires_after(c.timeout);
  if (auto ec = await(ioc, [&](auto h) { asio::async_write(stream, asio::buffer(head), h); }))
    return early_answer("sending the request: " + describe(ec));
  std::vector<char> piece(piece_size);
  std::uint64_t sent = 0;
  for (;;) {
    // body.read fills at most one piece and returns the byte count (0 at the end) or a local read
    // error.
    auto n = body.read(piece);
    if (!n) {
      // local marks a failure of the body itself; send returns Refused at once, since no retry can
      // read the file.
      attempt.local = true;
      attempt.failure = model::error_text(n.error());
      return attempt;
    }
    if (*n == 0) break;
    lowest.expires_after(c.timeout);
    if (auto ec = await(ioc, [&](auto h) { asio::async_write(stream, asio::buffer(piece.data(), *n), h); }))
      return early_answer("sending the body: " + describe(ec));
    sent += *n;
    // The callback receives the running total, e.g. 262144 then 524288 for a 600000-byte body.
    if (progress) progress(sent, body.size());
  }
  // Set only once every piece has been written; send uses it to refuse a retry that could store a
  // non-idempotent body twice.
  attempt.body_sent = true;
  // The server gets a full timeout to answer after the last byte.
  lowest.expires_after(c.timeout);
  auto answer = read_answer(ioc, stream);
  if (answer) attempt.answer = std::move(*answer);
  else attempt.failure = std::move(answer.error());
  return attempt;
}

// This step does not use await because the resolver's handler also delivers the results, but it
// follows the same restart-and-run pattern on the shared context.
std::expected<tcp::resolver::results_type, std::string> resolve(asio::io_context& ioc, const Connection& c) {
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type results;
  error_code result;
  resolver.async_resolve(c.host, c.port, [&](error_code ec, tcp::resolver::results_type r) {
    result = ec;
    results = std::move(r);
  });
  ioc.restart();
  ioc.run();
  if (result) return std::unexpected(fmt::format("cannot resolve {}: {}", c.host, result.message()));
  return results;
}

// Certificates are verified against the system's roots or the given file,
// and the name (or address) in the URL must be the certificate's.
std::expected<void, std::string> verify_peer(ssl::context& ctx, SSL* ssl, const Connection& c) {
  // With no CA file the system's default roots are used; otherwise only the given file's
  // certificates are used.
  error_code ec;
  if (c.ca_file.empty()) ctx.set_default_verify_paths(ec);
  else ctx.load_verify_file(c.ca_file, ec);
  if (ec) return std::unexpected(fmt::format("cannot load the CA certificates: {}", ec.message()));
  error_code address_ec;
  // If the host parses as an IP address, the certificate must name that address; otherwise it must
  // match it as a DNS name.
  asio::ip::make_address(c.host, address_ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const bool named = address_ec ? X509_VERIFY_PARAM_set1_host(param, c.host.c_str(), 0) == 1
                                : X509_VERIFY_PARAM_set1_ip_asc(param, c.host.c_str()) == 1;
  if (!named) return std::unexpected("cannot set the host name to verify");
  // With SSL_VERIFY_PEER and no callback, a bad chain or a name mismatch makes the handshake fail.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // Server name indication is sent only for names, not for addresses.
  if (address_ec && SSL_set_tlsext_host_name(ssl, c.host.c_str()) != 1)
    return std::unexpected("cannot set the server name");
  return {};
}

}  // namespace

model::Result<Connection> parse_url(const std::string& text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  // parse_absolute_uri rejects relative references, so a bare host without a scheme fails here.
  if (!parsed) return model::message("not a URL (http://HOST[:PORT][/PATH] or https://…)");
  const auto& u = *parsed;
  Connection c;
  if (u.scheme() == "https") c.https = true;
  else if (u.scheme() != "http") return model::message("the URL must begin with http:// or https://");
  // Credentials must come from --user and the password source, never from the URL.
  if (u.has_userinfo()) return model::message("the URL must not hold credentials: use --user and VARDEK_PASSWORD");
  if (u.has_query() || u.has_fragment()) return model::message("the URL must not have a query or a fragment");
  c.host = u.host_address();
  if (c.host.empty()) return model::message("the URL has no host");
  // Without an explicit port the scheme's default is used: 443 for https and 80 for http.
  c.port = u.has_port() ? std::string(u.port()) : (c.https ? "443" : "80");
  c.base_path = std::string(u.encoded_path());
  while (!c.base_path.empty() && c.base_path.back() == '/') c.base_path.pop_back();
  return c;
}

Attempt post(const Connection& c, const std::string& target, Body& body, const Progress& progress) {
  // Each attempt, retries included, must send the body from its first byte.
  body.rewind();
  // Each attempt gets its own io_context, and every await and resolve below runs it.
  asio::io_context ioc;
  auto results = resolve(ioc, c);
  // A resolution failure is neither local nor a refused peer, so send retries it.
  if (!results) return Attempt{.answer = {}, .failure = results.error()};
  beast::tcp_stream tcp_stream(ioc);
  tcp_stream.expires_after(c.timeout);
  if (auto ec = await(ioc, [&](auto h) { tcp_stream.async_connect(*results, h); }))
    return Attempt{.answer = {}, .failure = fmt::format("cannot connect to {}:{}: {}", c.host, c.port, describe(ec))};
  if (!c.https) return exchange(ioc, tcp_stream, c, target, body, progress);

  // A new TLS context is made per attempt, so verification settings never leak between attempts.
  ssl::context ctx(ssl::context::tls_client);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), ctx);
  // A setup failure such as an unreadable CA file is marked local, because retrying cannot change
  // it.
  if (auto set = verify_peer(ctx, stream.native_handle(), c); !set)
    return Attempt{.answer = {}, .failure = set.error(), .local = true};
  beast::get_lowest_layer(stream).expires_after(c.timeout);
  if (auto ec = await(ioc, [&](auto h) { stream.async_handshake(ssl::stream_base::client, h); })) {
    // The verify result tells a refused certificate or name apart from other handshake errors.
    // refused_peer makes send stop without retrying, while any other handshake failure is retried.
    const long verified = SSL_get_verify_result(stream.native_handle());
    if (verified != X509_V_OK)
      return Attempt{.answer = {},
                     .failure = fmt::format("TLS handshake: the server's certificate is refused: {}",
                                            X509_verify_cert_error_string(verified)),
                     .refused_peer = true};
    return Attempt{.answer = {}, .failure = "TLS handshake: " + describe(ec)};
  }
  return exchange(ioc, stream, c, target, body, progress);
}

// The delay doubles per retry up to max, then a point is drawn from its upper half. With first =
// 1000 ms: n = 1 gives 500 to 1000 ms, and n = 3 gives 2000 to 4000 ms. With max = 60000, n = 10
// gives 512000, which is capped to 60000, so the pick falls in 30000 to 60000 ms. The doublings
// are capped at 30 to keep the shift in range.
std::chrono::milliseconds backoff(int n, std::chrono::milliseconds first, std::chrono::milliseconds max) {
  const int doublings = std::min(n - 1, 30);
  const auto full = std::min<std::int64_t>(first.count() << doublings, max.count());
  // Each thread seeds its own generator once, on its first call.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // The range is [full/2, full]; with a zero first delay both ends are 0.
  std::uniform_int_distribution<std::int64_t> pick(full / 2, std::max<std::int64_t>(full / 2, full));
  return std::chrono::milliseconds(pick(random));
}

namespace {

// `text` with every occurrence of `secret` replaced.
std::string hidden(std::string text, const std::string& secret) {
  // An empty secret would match at every position, so the text is returned as it is.
  if (secret.empty()) return text;
  constexpr std::string_view mark = "(hidden)";
  // The search resumes after the inserted mark, so the replacement itself is never rescanned.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size()))
    text.replace(at, secret.size(), mark);
  return text;
}

// The server's answer for the user: its text may hold anything, an echo of
// the request's credentials included, and goes to a terminal.
std::string server_text(const Answer& a, const Connection& c) {
  std::string body = a.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.empty()) return fmt::format("the server answered {}", a.status);
  // The Base64 form sent in Authorization and the plain password are both masked before the text
  // is shown.
  body = hidden(hidden(std::move(body), basic_credentials(c)), c.password);
  return fmt::format("the server answered {}: {}", a.status, base::escaped_utf8(body));
}

}  // namespace

Sent send(const Connection& c, const std::string& target, Body& body, const RetryPolicy& policy,
          const Progress& progress, const std::function<void(const std::string&)>& note) {
  std::string last;
  std::chrono::milliseconds asked_delay{0};  // by the last answer's Retry-After
  // Attempt 0 is the first try, so policy.retries = 5 allows up to 6 posts.
  for (int attempt = 0; attempt <= policy.retries; ++attempt) {
    if (attempt > 0) {
      auto delay = backoff(attempt, policy.first_delay, policy.max_delay);
      // Retry-After can lengthen the wait but never past max_delay: a backoff of 1500 ms with
      // Retry-After 120 s and a 60 s max waits 60 s.
      delay = std::max(delay, std::min(asked_delay, policy.max_delay));
      note(fmt::format("{}; retrying in {:.1f} s ({} of {})", last, delay.count() / 1000.0, attempt, policy.retries));
      std::this_thread::sleep_for(delay);
    }
    Attempt a = post(c, target, body, progress);
    // Cleared each time, so a Retry-After affects only the wait right after its own answer.
    asked_delay = std::chrono::milliseconds(0);
    if (a.local) return {Outcome::Refused, a.failure};
    // A certificate or name that fails verification ends as Unreachable with no retry.
    if (a.refused_peer) return {Outcome::Unreachable, a.failure};
    if (!a.answer) {
      last = a.failure;
      // With no answer after the whole body went out, a non-idempotent upload may already be
      // stored, so it is not repeated.
      if (a.body_sent && !policy.idempotent)
        return {Outcome::Unreachable, last + " (after the whole body was sent: it may have been stored)"};
      continue;
    }
    const Answer& answer = *a.answer;
    if (answer.status >= 200 && answer.status < 300) return {Outcome::Stored, server_text(answer, c)};
    // A 409 counts as stored only on a retry of an idempotent upload; on the first attempt it is
    // an ordinary refusal.
    if (answer.status == 409 && attempt > 0 && policy.idempotent)
      return {Outcome::Stored, "an earlier attempt stored it; " + server_text(answer, c)};
    // Every other status below 500 is final and refused; only 5xx answers go on to the next
    // attempt.
    if (answer.status < 500) return {Outcome::Refused, server_text(answer, c)};
    last = server_text(answer, c);
    if (answer.retry_after) asked_delay = *answer.retry_after;
  }
  // Retries are exhausted; the message is the last failure or the last 5xx text.
  return {Outcome::Unreachable, last};
}

}  // namespace upload
