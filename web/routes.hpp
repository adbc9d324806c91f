#pragma once
// The web server's route table: which handler takes which URL, the
// middleware in front of them and the fallback for what no route takes.
#include <functional>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "url/dispatch.hpp"
#include "url/url.hpp"
#include "web/settings.hpp"

namespace vardek_web {

// What a route runs: the request, its prepared target and the typed
// captures of its pattern in order.
using RouteHandler =
    std::function<http::awaitable<http::Response>(http::Request&, const url::Target&, const url::Captures&)>;
using Routes = std::vector<url::Entry<RouteHandler>>;

// The handlers keep a reference to `settings`, which must outlive them; its
// pool is read per request, so it may be opened after the table is built.
Routes routes(const ServerSettings& settings);

// Dispatches every request over routes(settings), falling back to the 404
// page.
http::Handler handler(const ServerSettings& settings);

// The server's middleware: the headers every answer gets
// (web/security_headers.hpp). Credentials are checked by the routes that
// need a user (web/basic_auth.hpp).
http::Middleware middleware(const ServerSettings& settings);

// An image built into the program, served with its entity tag.
RouteHandler png_asset(std::string_view digest, std::string_view image);

}  // namespace vardek_web
