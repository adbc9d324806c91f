#pragma once
// The read-only routes: index, job and build pages with their JSON forms,
// downloads, consoles and scripts, visualisations, the re-encoded upload
// record, the search by artifact hash and the redirects. Each handler runs
// its model operations on one pooled connection inside one blocking call,
// then renders, streams or redirects.
#include <optional>
#include <string>

#include "model/pages.hpp"
#include "platform/base/uuid.hpp"
#include "platform/http/http.hpp"
#include "url/route.hpp"
#include "url/target.hpp"
#include "web/settings.hpp"

namespace vardek_web {

// "/" (expired jobs filtered out) and "/all-builds" (all shown).
http::awaitable<http::Response> builds(const ServerSettings& settings, http::Request& req, model::Expiry expiry);
http::awaitable<http::Response> failed_builds(const ServerSettings& settings, http::Request& req,
                                              const url::Target& target);
// The Atom feeds: "/feed.atom", "/job/:job/feed.atom" and
// "/failed-builds/feed.atom", the last two with an optional "platform".
http::awaitable<http::Response> builds_feed(const ServerSettings& settings, http::Request& req);
http::awaitable<http::Response> job_feed(const ServerSettings& settings, http::Request& req,
                                         const url::Target& target, const std::string& job_name);
http::awaitable<http::Response> failed_builds_feed(const ServerSettings& settings, http::Request& req,
                                                   const url::Target& target);
// "/api/openapi.json": the document built into the program.
http::Response openapi(const http::Request& req);
// "/job/:job" and "/job/:job/failed"; their JSON is paged by "limit" and
// "before" (web/negotiation.hpp).
http::awaitable<http::Response> job(const ServerSettings& settings, http::Request& req, const url::Target& target,
                                    const std::string& job_name, model::JobBuilds which);
// To the latest successful build, with `rest` (undecoded) after its URL.
http::awaitable<http::Response> redirect_latest(const ServerSettings& settings, http::Request& req,
                                                const url::Target& target, const std::string& job_name,
                                                std::optional<std::string> rest);
// The routes under /job/:job/build/:build answer 404 unless the build is
// the job's: `job_name` is the URL's segment, still percent-encoded.
http::awaitable<http::Response> job_build(const ServerSettings& settings, http::Request& req,
                                          const std::string& job_name, const base::Uuid& uuid);
http::awaitable<http::Response> job_build_file(const ServerSettings& settings, http::Request& req,
                                               const std::string& job_name, const base::Uuid& uuid,
                                               const std::string& filepath);
http::awaitable<http::Response> job_build_static_file(const ServerSettings& settings, http::Request& req,
                                                      const std::string& job_name, const base::Uuid& uuid,
                                                      url::ScriptOrConsole which);
http::awaitable<http::Response> job_build_viz(const ServerSettings& settings, http::Request& req,
                                              const std::string& job_name, const base::Uuid& uuid, url::Viz which);
http::awaitable<http::Response> exec(const ServerSettings& settings, http::Request& req, const std::string& job_name,
                                     const base::Uuid& uuid);
http::awaitable<http::Response> redirect_main_binary(const ServerSettings& settings, http::Request& req,
                                                     const std::string& job_name, const base::Uuid& uuid);
// The two builds' input descriptions compared, as a page or JSON.
http::awaitable<http::Response> compare_builds(const ServerSettings& settings, http::Request& req,
                                               const base::Uuid& left, const base::Uuid& right);
// The diffoscope report of the two builds' main binaries, or of their
// artifacts at the query's "path": 200 with the cached report, 202 while it
// is queued or computed (the run is queued by the first request), 503 with
// "retry-after" when the queue is full, 500 with the reason while a failed
// run is remembered, 200 saying "identical" for equal digests; 404 when a
// build or artifact is missing or the server runs no diffoscope. Only the
// report itself may be stored by browsers; none goes through the page cache.
http::awaitable<http::Response> diffoscope_report(const ServerSettings& settings, http::Request& req,
                                                  const url::Target& target, const base::Uuid& left,
                                                  const base::Uuid& right);
http::awaitable<http::Response> hash(const ServerSettings& settings, http::Request& req, const std::string& sha256);

}  // namespace vardek_web
