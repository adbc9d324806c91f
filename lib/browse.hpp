#pragma once
// The read-only routes: index, job and build pages with their JSON forms,
// downloads, consoles and scripts, visualisations, the re-encoded upload
// record, the search by artifact hash and the redirects. Each handler runs
// its model operations on one pooled connection inside one blocking call,
// then renders, streams or redirects.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/model_read.hpp"
#include "lib/vardek_web.hpp"
#include "lib/views_pages.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"
#include "platform/http/http.hpp"
#include "url/route.hpp"
#include "url/target.hpp"

namespace vardek_web {

// True when an entry of "accept", without its parameters, is
// "application/json"; quality values are not weighed.
bool is_accept_json(const http::Request& req);
// "; charset=utf-8" after the textual types that take one.
std::string append_charset(std::string_view media_type);
// The media type of an artifact by its relative path: the build's
// describing files and "*.build-hashes" are text, anything below "bin/" is
// binary, the rest goes by extension.
std::string mime_lookup(std::string_view filepath);

// The query parameter's values joined by ","; none when absent.
std::optional<std::string> query_text(const url::Target& target, std::string_view key);
// An integer parameter (decimal, or 0x/0o/0b prefixed, "_" between digits);
// `fallback` when absent or unreadable.
std::int64_t query_int(const url::Target& target, std::string_view key, std::int64_t fallback);

// The index lists jobs whose latest build on a platform finished after this
// point: `expired_jobs` days before `now` when filtering, the epoch when not
// filtering, when `expired_jobs` is 0 ("infinite") or when the subtraction
// leaves the time range.
base::Ptime expiry_threshold(base::Ptime now, std::int64_t expired_jobs, bool filter);

// What the pages show, read on one connection: the sequences of model
// operations behind the index, a job page and a build page.

// The jobs with a latest successful build per platform that finished after
// `threshold`, by section; with the Solo5 notes of each job's latest binary.
model::Result<views::builds::JobsBySection> index_jobs(const std::filesystem::path& datadir, base::Ptime threshold,
                                                       sqlite::Connection& db);
struct JobPage {
  std::optional<std::string> readme;
  std::vector<model::JobBuild> builds;
};
model::Result<JobPage> job_page(std::string_view job_name, const std::optional<std::string>& platform, bool failed,
                                sqlite::Connection& db);
// Everything but the Solo5 notes, which are read from the store afterwards.
model::Result<views::job_build::Page> build_page(std::string_view job_name, const base::Uuid& uuid,
                                                 sqlite::Connection& db);

// "/" (filter, not all) and "/all-builds" (no filter, all).
http::awaitable<http::Response> builds(const ServerSettings& settings, http::Request& req, bool filter, bool all);
http::awaitable<http::Response> failed_builds(const ServerSettings& settings, http::Request& req,
                                              const url::Target& target);
// "/job/:job" and, with `failed`, "/job/:job/failed".
http::awaitable<http::Response> job(const ServerSettings& settings, http::Request& req, const url::Target& target,
                                    const std::string& job_name, bool failed);
// To the latest successful build, with `rest` (undecoded) after its URL.
http::awaitable<http::Response> redirect_latest(const ServerSettings& settings, http::Request& req,
                                                const url::Target& target, const std::string& job_name,
                                                std::optional<std::string> rest);
http::awaitable<http::Response> job_build(const ServerSettings& settings, http::Request& req,
                                          const std::string& job_name, const base::Uuid& uuid);
http::awaitable<http::Response> job_build_file(const ServerSettings& settings, http::Request& req,
                                               const base::Uuid& uuid, const std::string& filepath);
http::awaitable<http::Response> job_build_static_file(const ServerSettings& settings, http::Request& req,
                                                      const base::Uuid& uuid, url::ScriptOrConsole which);
http::awaitable<http::Response> job_build_viz(const ServerSettings& settings, http::Request& req,
                                              const base::Uuid& uuid, url::Viz which);
http::awaitable<http::Response> exec(const ServerSettings& settings, http::Request& req, const base::Uuid& uuid);
http::awaitable<http::Response> redirect_main_binary(const ServerSettings& settings, http::Request& req,
                                                     const std::string& job_name, const base::Uuid& uuid);
// The two builds' input descriptions compared, as a page or JSON.
http::awaitable<http::Response> compare_builds(const ServerSettings& settings, http::Request& req,
                                               const base::Uuid& left, const base::Uuid& right);
http::awaitable<http::Response> hash(const ServerSettings& settings, http::Request& req, const std::string& sha256);

}  // namespace vardek_web
