#pragma once
// Uploads: HTTP Basic credentials checked for every request, and the two
// endpoints through which build workers and operators store builds.
#include <expected>
#include <string>

#include "db/representation.hpp"
#include "lib/vardek_web.hpp"
#include "platform/http/http.hpp"
#include "records/vardek.hpp"
#include "url/url.hpp"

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

// "<job name>(<uuid>)"
std::string pp_exec(const vardek::exec& exec);

// POST /upload: the body is one DER-encoded exec record.
http::awaitable<http::Response> upload(const ServerSettings& settings, http::Request& req);
// POST /job/:job/platform/:platform/upload[?binary_name=NAME]: the body is
// the binary, stored as bin/NAME of a new build.
http::awaitable<http::Response> upload_binary(const ServerSettings& settings, http::Request& req,
                                              const url::Target& target, const std::string& job,
                                              const std::string& platform);

}  // namespace vardek_web
