#pragma once
// The two endpoints through which build workers and operators store builds.
#include <cstdint>
#include <string>

#include "db/representation.hpp"
#include "web/settings.hpp"
#include "platform/http/http.hpp"
#include "records/vardek.hpp"
#include "url/url.hpp"

namespace vardek_web {

// What an upload may hold in memory: its job, console, script and paths,
// and the files the job's tags come from (README.md, opam-switch); past it
// the answer is 413.
inline constexpr std::uint64_t held_bytes_limit = 256ull << 20;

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
