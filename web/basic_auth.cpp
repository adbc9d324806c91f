#include "web/basic_auth.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth/vardek_web_auth.hpp"
#include "model/error.hpp"
#include "model/users.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/text.hpp"

namespace vardek_web {

namespace {

struct Credentials {
  std::string username;
  std::string password;
};

// Stands for a refused header value in log lines, which must not carry the
// credentials: its scheme word (none without a space) and its length.
std::string describe_header(std::string_view value) {
  auto space = value.find(' ');
  return fmt::format("scheme {}, {} bytes", base::quoted(space == std::string_view::npos ? "" : value.substr(0, space)),
                     value.size());
}

// The name and password of a "Basic" header; the reason for none is logged.
std::optional<Credentials> credentials(const http::Request& req) {
  auto value = req.header("authorization");
  if (!value) {
    logging::debug(log_source(), "No Authorization header");
    return std::nullopt;
  }
  auto parts = base::split(*value, ' ');
  if (parts.size() != 2 || parts[0] != "Basic") {
    logging::info(log_source(), "Bad Authorization header: {}", describe_header(*value));
    return std::nullopt;
  }
  auto decoded = base::base64_decode(parts[1]);
  if (!decoded) {
    logging::info(log_source(), "Invalid user / pasword encoding in {}: {}", describe_header(*value),
                  base::quoted(decoded.error()));
    return std::nullopt;
  }
  auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    logging::info(log_source(), "Invalid user / pasword encoding in {}", describe_header(*value));
    return std::nullopt;
  }
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Stands for the stored hash of a user that does not exist: verifying a
// password against it costs what verifying a real one of the default
// parameters costs, and never succeeds (no password hashes to zeros).
const vardek_web_auth::user_info& dummy_user() {
  static const vardek_web_auth::user_info user{
      .username = {},
      .password_hash = vardek_web_auth::Scrypt{.hash = std::string(vardek_web_auth::hash_length, '\0'),
                                               .salt = std::string(vardek_web_auth::salt_length, 's'),
                                               .params = vardek_web_auth::scrypt_params()},
      .restricted = true};
  return user;
}

// Looks the user up (the connection goes back to the pool at once) and runs
// the password hash, for an unknown user too; both block, so this runs on
// the blocking pool.
std::optional<RequestUser> check(const ServerSettings& settings, const Credentials& c) {
  auto found =
      model::with_connection(*settings.pool, [&](sqlite::Connection& db) { return model::user(c.username, db); });
  if (!found) {
    logging::warn(log_source(), "Error getting user: {}", model::describe(found.error()));
    return std::nullopt;
  }
  if (!*found) {
    vardek_web_auth::verify_password(c.password, dummy_user());
    logging::info(log_source(), "Login attempt for nonexistent user {}", base::quoted(c.username));
    return std::nullopt;
  }
  auto& [id, info] = **found;
  if (!vardek_web_auth::verify_password(c.password, info)) {
    logging::info(log_source(), "Invalid password for {}", base::quoted(c.username));
    return std::nullopt;
  }
  logging::debug(log_source(), "Authenticated as {}", base::quoted(c.username));
  return RequestUser{id, std::move(info)};
}

http::Response challenge() {
  http::Response res = http::text_response(401, "Unauthorized!\n");
  res.headers.emplace_back("www-authenticate", "Basic realm=\"vardek-web\"");
  return res;
}

http::Response too_many_failures(std::chrono::seconds wait) {
  http::Response res = http::text_response(429, "Too many failed logins, try again later\n");
  res.headers.emplace_back("retry-after", std::to_string(wait.count()));
  return res;
}

}  // namespace

http::awaitable<std::expected<RequestUser, http::Response>> authenticate(const ServerSettings& settings,
                                                                        http::Request& req) {
  if (const auto* user = std::any_cast<RequestUser>(&req.user)) co_return *user;
  auto c = credentials(req);
  if (!c) co_return std::unexpected(challenge());
  if (auto wait = settings.logins->attempt(req.peer)) {
    logging::warn(log_source(), "Too many failed logins from {}, refused for {} s", req.peer, wait->count());
    co_return std::unexpected(too_many_failures(*wait));
  }
  auto user = co_await http::blocking([&] { return check(settings, *c); });
  if (!user) co_return std::unexpected(challenge());
  settings.logins->succeeded(req.peer);
  req.user = *user;
  co_return std::move(*user);
}

std::expected<RequestUser, http::Response> authenticated(const http::Request& req) {
  if (const auto* user = std::any_cast<RequestUser>(&req.user)) return *user;
  return std::unexpected(challenge());
}

}  // namespace vardek_web
