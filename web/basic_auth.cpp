#include "web/basic_auth.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "auth/vardek_web_auth.hpp"
#include "model/model.hpp"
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

// Looks the user up (the connection goes back to the pool at once) and runs
// the password hash; both block, so this runs on the blocking pool.
std::optional<RequestUser> check(const ServerSettings& settings, const Credentials& c) {
  auto found =
      model::with_connection(*settings.pool, [&](sqlite::Connection& db) { return model::user(c.username, db); });
  if (!found) {
    logging::warn(log_source(), "Error getting user: {}", model::pp_error(found.error()));
    return std::nullopt;
  }
  if (!*found) {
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

http::awaitable<http::Response> basic_auth(const ServerSettings& settings, http::Request& req,
                                           const http::Handler& next) {
  if (auto c = credentials(req)) {
    auto user = co_await http::blocking([&] { return check(settings, *c); });
    if (user) req.user = std::move(*user);
  }
  co_return co_await next(req);
}

}  // namespace

http::Middleware auth_middleware(const ServerSettings& settings) {
  return [&settings](http::Request& req, const http::Handler& next) { return basic_auth(settings, req, next); };
}

std::expected<RequestUser, http::Response> authenticated(const http::Request& req) {
  if (const auto* user = std::any_cast<RequestUser>(&req.user)) return *user;
  http::Response res = http::text_response(401, "Unauthorized!\n");
  res.headers.emplace_back("www-authenticate", "Basic realm=\"vardek-web\"");
  return std::unexpected(std::move(res));
}

}  // namespace vardek_web
