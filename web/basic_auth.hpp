#pragma once
// HTTP Basic credentials, checked for every request by the server's
// middleware; the upload endpoints then demand a user.
#include <expected>

#include "db/representation.hpp"
#include "platform/http/http.hpp"
#include "web/settings.hpp"

namespace vardek_web {

// The user whose credentials the request carried, attached by the
// middleware; the request's `user` holds it only when they were valid.
struct RequestUser {
  representation::Id<representation::UserTag> id;
  representation::user_info info;
};

// "Basic auth": reads the "authorization" header, looks the user up and
// verifies the password (both on the blocking pool), attaches the user when
// all is well and passes the request on in every case. Log lines name the
// scheme word and the length of a refused header, never its credentials.
http::Middleware auth_middleware(const ServerSettings& settings);

// The request user, or the 401 answer that asks for Basic credentials.
std::expected<RequestUser, http::Response> authenticated(const http::Request& req);

}  // namespace vardek_web
