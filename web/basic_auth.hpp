#pragma once
// HTTP Basic credentials, checked only by the routes that need a user (the
// two upload routes): other routes never look at them, so they cost nothing
// there.
#include <expected>

#include "db/representation.hpp"
#include "platform/http/http.hpp"
#include "web/settings.hpp"

namespace vardek_web {

// The user whose credentials the request carried, once they were verified.
struct RequestUser {
  representation::Id<representation::UserTag> id;
  representation::user_info info;
};

// "Basic auth": reads the "authorization" header, refuses an address that
// failed too often (429 with "retry-after", settings.logins), else looks the
// user up and verifies the password, both on the blocking pool. An unknown
// user is verified against a fixed hash of the default scrypt parameters,
// so that the answer takes as long as for a wrong password. The user is
// attached to the request: a second call returns it without verifying
// again. Otherwise the 401 challenge. Log lines name the scheme word and the
// length of a refused header, never its credentials.
http::awaitable<std::expected<RequestUser, http::Response>> authenticate(const ServerSettings& settings,
                                                                        http::Request& req);

// The user that authenticate() attached, or the 401 challenge.
std::expected<RequestUser, http::Response> authenticated(const http::Request& req);

}  // namespace vardek_web
