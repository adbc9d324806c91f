/*
 * Serves the browsing routes: the job index, job and build pages, feeds, artifacts,
 * visualisations, comparisons and diffoscope reports. Each handler does its database work inside
 * http::blocking on one pooled connection through read_model. Routes scoped to a job use
 * read_build, which first checks that the build belongs to that job. Model failures become
 * responses through model_error_response or or_model_error. Most page handlers put their work in a
 * Compute lambda that hands cached_page a Computed response, and answer JSON or HTML through
 * negotiate. The remaining handlers redirect, stream files, or drive the diffoscope service.
 */
#include "web/browse.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "assets/assets.hpp"
#include "model/compare.hpp"
#include "model/diffoscope_store.hpp"
#include "model/error.hpp"
#include "model/layout.hpp"
#include "model/pages.hpp"
#include "model/read.hpp"
#include "opamdiff/opamdiff.hpp"
#include "platform/base/base64.hpp"
#include "platform/http/cache.hpp"
#include "platform/http/gzip.hpp"
#include "platform/opam/switch.hpp"
#include "url/pct.hpp"
#include "views/compare.hpp"
#include "views/feeds.hpp"
#include "views/layout.hpp"
#include "views/links.hpp"
#include "views/pages.hpp"
#include "viz/viz.hpp"
#include "web/diffoscope.hpp"
#include "web/file_response.hpp"
#include "web/negotiation.hpp"
#include "web/page_cache.hpp"
#include "model/statement.hpp"
#include "web/responses.hpp"
#include "web/security_headers.hpp"

namespace vardek_web {

namespace {

namespace fs = std::filesystem;
using representation::build;
using representation::file;

// Pages link jobs with their names percent-encoded (links::job::make), so
// the segment is decoded to find the job again.
std::string job_of_segment(std::string_view segment) { return url::pct::decode(segment, false); }

// The operator's site for the views; none: the built-in page.
const views::Site* site_of(const ServerSettings& settings) { return settings.site ? &settings.site->page : nullptr; }

// Runs a sequence of model operations on one pooled connection.
template <typename F>
auto read_model(const ServerSettings& settings, F&& f) {
  // Forwards f unchanged, so whatever f returns, usually a model::Result, is what the caller gets
  // back.
  return model::with_connection(*settings.pool, std::forward<F>(f));
}

// Runs `f` on one pooled connection once the build is known to be the
// job's (named by its URL segment); NotFound otherwise.
template <typename F>
auto read_build(const ServerSettings& settings, const std::string& job_segment, const base::Uuid& uuid, F&& f) {
  const std::string job = job_of_segment(job_segment);
  // The explicit return type lets the error from the check convert into f's own result type.
  return read_model(settings, [&](sqlite::Connection& db) -> decltype(f(db)) {
    // A build of another job stops here with an error, so f never reads a build reached through
    // the wrong job's URL.
    VK_TRY(model::check_build_of_job(job, uuid, db));
    return f(db);
  });
}

// The comparison as computed for every request without the page cache.
http::awaitable<http::Response> compare_uncached(const ServerSettings& settings, http::Request& req,
                                                 const base::Uuid& left, const base::Uuid& right) {
  auto inputs = co_await http::blocking([&] {
    return read_model(settings, [&](sqlite::Connection& db) { return model::comparison_inputs(settings.datadir, left, right, db); });
  });
  // Returned before the comparison runs, so a missing build costs no diff work.
  if (!inputs) co_return model_error_response(req, inputs.error());
  // Parsing and comparing the switches runs `diff` for changed opam files:
  // blocking work.
  auto compared =
      co_await http::blocking([&] { return opamdiff::compare_texts(inputs->switch_left, inputs->switch_right); });
  // From here on the inputs are read through one reference.
  const auto& in = *inputs;
  views::Overview overview{in.sha256_left, in.sha256_right, compared.notes};
  auto add_note = [&](const std::optional<std::string>& text, std::string_view side, std::string_view name,
                      std::string_view what) {
    // For a missing left environment the note reads "The left build has no build-environment:
    // environment variables are not compared".
    if (!text) overview.notes.push_back(fmt::format("The {} build has no {}: {} are not compared", side, name, what));
  };
  add_note(in.env_left, "left", "build-environment", "environment variables");
  add_note(in.env_right, "right", "build-environment", "environment variables");
  add_note(in.pkgs_left, "left", "system-packages", "system packages");
  add_note(in.pkgs_right, "right", "system-packages", "system packages");
  // A description is compared only when both builds have it: against a
  // missing one every line would look removed or added.
  auto both = [](const std::optional<std::string>& l, const std::optional<std::string>& r) { return l && r; };
  // When either side lacks the text, an empty diff is passed to the views instead of a one-sided
  // one.
  auto env = both(in.env_left, in.env_right) ? model::compare_env(*in.env_left, *in.env_right) : model::KeyValueDiff{};
  auto pkgs =
      both(in.pkgs_left, in.pkgs_right) ? model::compare_pkgs(*in.pkgs_left, *in.pkgs_right) : model::KeyValueDiff{};
  std::optional<std::string> report;
  // The report link exists only when diffoscope is configured and both digests are known and
  // different; identical binaries have nothing to report.
  if (settings.diffoscope && in.sha256_left && in.sha256_right && in.sha256_left != in.sha256_right)
    report = links::compare_builds::make_diffoscope(left, right);
  // The JSON form carries the two sizes, and the HTML form carries the report link and the site
  // instead.
  co_return negotiate(
      req,
      [&] {
        return views::compare_builds_json(in.job_left, in.job_right, in.left, in.right, in.size_left, in.size_right,
                                          env, pkgs, compared, overview);
      },
      [&] {
        return views::compare_builds(in.job_left, in.job_right, in.left, in.right, env, pkgs, compared, overview,
                                     report, site_of(settings));
      });
}

}  // namespace

http::awaitable<http::Response> builds(const ServerSettings& settings, http::Request& req, model::Expiry expiry) {
  const Compute compute = [&]() -> http::awaitable<Computed> {
    // Which jobs count as expired depends on the current clock, the configured expired_jobs and
    // the requested expiry.
    const base::Ptime threshold = model::expiry_threshold(settings.clock(), settings.expired_jobs, expiry);
    auto jobs = co_await http::blocking([&] {
      return read_model(settings, [&](sqlite::Connection& db) {
        return model::index_jobs(settings.datadir, threshold, *settings.solo5, db);
      });
    });
    // A failed read carries no expiry alongside the error response.
    if (!jobs) co_return Computed{model_error_response(req, jobs.error()), std::nullopt};
    co_return Computed{negotiate(
                           req, [&] { return views::builds::make_json(expiry, *jobs); },
                           [&] { return views::builds::make(expiry, *jobs, site_of(settings)); }),
                       model::index_expires(*jobs, settings.expired_jobs, expiry)};
  };
  co_return co_await cached_page(settings, req, compute);
}

http::awaitable<http::Response> failed_builds(const ServerSettings& settings, http::Request& req,
                                              const url::Target& target) {
  const Compute compute = [&]() -> http::awaitable<Computed> {
    const auto platform = query_text(target, "platform");
    const auto count = query_count(target, "count", 20);
    const auto start = query_count(target, "start", 0);
    // count defaults to 20 and start to 0. Either one unreadable gives a 400, with count's error
    // when both are bad.
    if (!count || !start) co_return Computed{bad_request(!count ? count.error() : start.error())};
    auto found = co_await http::blocking([&] {
      return read_model(settings,
                        [&](sqlite::Connection& db) { return model::failed_builds(*start, *count, platform, db); });
    });
    co_return Computed{or_model_error(req, found, [&](const std::vector<std::pair<std::string, build>>& list) {
      // The list is HTML only; no JSON form is negotiated for failed builds.
      return html_response(200, views::failed_builds(*start, *count, list, platform, site_of(settings)));
    })};
  };
  co_return co_await cached_page(settings, req, compute);
}

http::awaitable<http::Response> job(const ServerSettings& settings, http::Request& req, const url::Target& target,
                                    const std::string& job_name, model::JobBuilds which) {
  const Compute compute = [&]() -> http::awaitable<Computed> {
    const std::string name = job_of_segment(job_name);
    const auto platform = query_text(target, "platform");
    const bool json = is_accept_json(req);
    // Only the JSON list is paged; the page ignores the parameters.
    std::optional<Paging> paging;
    // The paging parameters are validated only for JSON, so a bad value gives a 400 there and is
    // ignored for HTML.
    if (json) {
      auto asked = query_paging(target);
      if (!asked) co_return Computed{bad_request(asked.error())};
      paging = *asked;
    }
    std::shared_ptr<const views::job::Readme> readme;
    auto found = co_await http::blocking([&] {
      auto page =
          read_model(settings, [&](sqlite::Connection& db) { return model::job_page(name, platform, which, db); });
      // Rendered here, off the threads that serve sockets, once per content.
      if (page && page->readme && !json) readme = settings.readmes->render(*page->readme);
      return page;
    });
    co_return Computed{or_model_error(req, found, [&](const model::JobPage& f) {
      if (paging) {
        auto slice = model::slice_job_builds(f.builds, paging->before, paging->limit);
        // slice_job_builds fails when before names no build of this list, which the client gets as
        // a 400.
        if (!slice) return bad_request("before names no build of this list");
        return json_response(views::job::make_json_page(which, name, platform, *slice, paging->limit));
      }
      return negotiate(
          req, [&] { return views::job::make_json(which, name, platform, f.builds); },
          [&] { return views::job::make(which, name, platform, readme.get(), f.builds, site_of(settings)); });
    })};
  };
  co_return co_await cached_page(settings, req, compute);
}

namespace {

// A feed of `scope` described by `meta`, kept by the page cache like the
// pages.
http::awaitable<http::Response> feed(const ServerSettings& settings, http::Request& req,
                                     const model::feed::Scope& scope, const views::feed::Meta& meta) {
  const Compute compute = [&]() -> http::awaitable<Computed> {
    auto entries = co_await http::blocking([&] {
      return read_model(settings,
                        [&](sqlite::Connection& db) { return model::feed_entries(settings.datadir, scope, db); });
    });
    co_return Computed{or_model_error(req, entries, [&](const std::vector<model::feed::Entry>& list) {
      // Atom entries are served with an explicit charset added by append_charset.
      return http::text_response(200, views::feed::make(meta, list), append_charset("application/atom+xml"));
    })};
  };
  co_return co_await cached_page(settings, req, compute);
}

std::vector<links::job::Query> platform_query(const std::optional<std::string>& platform) {
  // No platform adds no query parameter to the links.
  if (!platform) return {};
  return {links::job::Platform{*platform}};
}

// " on <platform>" when there is one.
std::string on_platform(const std::optional<std::string>& platform) {
  return platform ? " " + views::pp_platform(platform) : "";
}

}  // namespace

// The scopes and descriptions are named variables: g++ 12 destroys
// temporaries of an aggregate inside a co_await expression twice.
http::awaitable<http::Response> builds_feed(const ServerSettings& settings, http::Request& req) {
  // A default scope takes builds of every job.
  model::feed::Scope scope;
  views::feed::Meta meta{"Builds of every job", links::feed::make(), std::string(links::root)};
  co_return co_await feed(settings, req, scope, meta);
}

http::awaitable<http::Response> job_feed(const ServerSettings& settings, http::Request& req,
                                         const url::Target& target, const std::string& job_name) {
  const std::string name = job_of_segment(job_name);
  const auto platform = query_text(target, "platform");
  // Without a platform, job "web" gets the title "Builds of job web", and the feed and page links
  // carry no platform parameter.
  views::feed::Meta meta{"Builds of job " + name + on_platform(platform),
                         links::job::make_feed(name, platform_query(platform)),
                         links::job::make(name, platform_query(platform))};
  // Scoped to one job. The third member is false here and true in failed_builds_feed.
  model::feed::Scope scope{name, platform, false};
  co_return co_await feed(settings, req, scope, meta);
}

http::awaitable<http::Response> failed_builds_feed(const ServerSettings& settings, http::Request& req,
                                                   const url::Target& target) {
  const auto platform = query_text(target, "platform");
  views::feed::Meta meta{"Failed builds" + on_platform(platform), links::failed_builds::make_feed(platform),
                         links::failed_builds::make()};
  // No job: every job's builds on the platform, with the third member set as the failed-builds
  // flag.
  model::feed::Scope scope{std::nullopt, platform, true};
  co_return co_await feed(settings, req, scope, meta);
}

http::Response openapi(const http::Request& req) {
  // Built into the program: its entity tag and gzip form are made once.
  static const auto document = std::make_shared<const http::Representation>(
      http::represent(http::text_response(200, std::string(assets::openapi_json()), "application/json")));
  // Both are function statics, so they are built on the first call, and later requests share the
  // same pointers.
  static const auto gzipped = std::make_shared<const std::string>(http::gzip(document->body));
  return http::answer(req, document, gzipped);
}

http::awaitable<http::Response> redirect_latest(const ServerSettings& settings, http::Request& req,
                                                const url::Target& target, const std::string& job_name,
                                                std::optional<std::string> rest) {
  const std::string name = job_of_segment(job_name);
  const auto platform = query_text(target, "platform");
  auto uuid = co_await http::blocking([&] {
    return read_model(settings, [&](sqlite::Connection& db) -> model::Result<base::Uuid> {
      auto id = VK_TRY(model::job_id(name, db));
      // An unknown job and a job with no successful build both end as not_found.
      if (!id) return model::not_found();
      auto latest = VK_TRY(model::latest_successful_build_uuid(*id, platform, db));
      if (!latest) return model::not_found();
      return *latest;
    });
  });
  // 307 keeps the request method on the followed redirect.
  co_return or_model_error(req, uuid, [&](const base::Uuid& u) {
    // The query string stays behind; the rest of the path goes along as sent.
    return http::redirect(
        307, rest ? links::job_build_artifact::make_from_string(name, u, *rest) : links::job_build::make(name, u));
  });
}

http::awaitable<http::Response> job_build(const ServerSettings& settings, http::Request& req,
                                          const std::string& job_name, const base::Uuid& uuid) {
  const Compute compute = [&]() -> http::awaitable<Computed> {
    const std::string name = job_of_segment(job_name);
    auto page = co_await http::blocking([&]() -> model::Result<model::BuildPage> {
      auto found =
          read_build(settings, job_name, uuid, [&](sqlite::Connection& db) { return model::build_page(name, uuid, db); });
      // The binary's notes are read after the connection went back to the pool.
      if (found && found->main_binary) found->solo5 = settings.solo5->notes(settings.datadir, *found->main_binary);
      // A statement is looked for only when the server has a signing key.
      if (found && settings.signing_key) found->statement = model::statement::has_server_envelope(settings.datadir, name, uuid);
      return found;
    });
    co_return Computed{or_model_error(req, page, [&](const model::BuildPage& p) {
      return negotiate(
          req, [&] { return views::job_build::make_json(p); },
          [&] { return views::job_build::make(p, settings.diffoscope != nullptr, site_of(settings)); });
    })};
  };
  co_return co_await cached_page(settings, req, compute);
}

http::awaitable<http::Response> job_build_file(const ServerSettings& settings, http::Request& req,
                                               const std::string& job_name, const base::Uuid& uuid,
                                               const std::string& filepath) {
  // Links encode each segment of the path (links::pp_path).
  const std::string path = url::pct::decode(filepath, false);
  // An empty path or one with a NUL byte cannot name an artifact and is refused before the
  // database is read.
  if (path.empty() || path.find('\0') != std::string::npos) co_return not_found(req);
  auto artifact = co_await http::blocking([&] {
    return read_build(settings, job_name, uuid,
                      [&](sqlite::Connection& db) { return model::build_artifact(uuid, path, db); });
  });
  if (!artifact) co_return model_error_response(req, artifact.error());
  // The type is looked up from the stored file path, not from the path in the URL.
  const std::string type = mime_lookup(artifact->filepath.string());
  http::Response res = co_await file_response(
      req, (fs::path(settings.datadir) / model::artifact_path(*artifact)).string(), type,
      "\"" + base::base64_encode(artifact->sha256) + "\"");
  add_artifact_headers(res, type);
  co_return res;
}

http::awaitable<http::Response> job_build_static_file(const ServerSettings& settings, http::Request& req,
                                                      const std::string& job_name, const base::Uuid& uuid,
                                                      url::ScriptOrConsole which) {
  auto path = co_await http::blocking([&] {
    return read_build(settings, job_name, uuid, [&](sqlite::Connection& db) {
      // One route serves both files, chosen by which: anything but Script reads the console.
      return which == url::ScriptOrConsole::Script ? model::build_script_by_uuid(settings.datadir, uuid, db)
                                                   : model::build_console_by_uuid(settings.datadir, uuid, db);
    });
  });
  if (!path) co_return model_error_response(req, path.error());
  const std::string type = "text/plain; charset=utf-8";
  // These files get no entity tag.
  http::Response res = co_await file_response(req, path->string(), type, std::nullopt);
  add_artifact_headers(res, type);
  co_return res;
}

http::awaitable<http::Response> job_build_viz(const ServerSettings& settings, http::Request& req,
                                              const std::string& job_name, const base::Uuid& uuid, url::Viz which) {
  // Every value other than Treemap maps to Dependencies.
  const viz::VizType kind = which == url::Viz::Treemap ? viz::VizType::Treemap : viz::VizType::Dependencies;
  auto path = co_await http::blocking([&] {
    return read_build(settings, job_name, uuid, [&](sqlite::Connection& db) {
      return model::try_load_cached_visualization(settings.datadir, uuid, kind, db);
    });
  });
  if (!path) co_return model_error_response(req, path.error());
  // Not rendered (yet) is a normal state: the frame shows a page made for it.
  if (!*path) co_return html_response(404, views::viz_not_found());
  // Frame headers go on the rendered file, which the build page shows in a frame.
  http::Response res = co_await file_response(req, (*path)->string(), std::string(text_html), std::nullopt);
  add_frame_headers(res);
  co_return res;
}

http::awaitable<http::Response> exec(const ServerSettings& settings, http::Request& req, const std::string& job_name,
                                     const base::Uuid& uuid) {
  auto record = co_await http::blocking([&] {
    return read_build(settings, job_name, uuid,
                      [&](sqlite::Connection& db) { return model::exec_of_build(settings.datadir, uuid, db); });
  });
  co_return or_model_error(req, record, [&](const std::string& bytes) {
    // The bytes come back from the model in memory and are sent whole as a download type.
    http::Response res = http::text_response(200, bytes, "application/octet-stream");
    add_artifact_headers(res, "application/octet-stream");
    return res;
  });
}

http::awaitable<http::Response> redirect_main_binary(const ServerSettings& settings, http::Request& req,
                                                     const std::string& job_name, const base::Uuid& uuid) {
  auto main_binary = co_await http::blocking([&] {
    return read_build(settings, job_name, uuid, [&](sqlite::Connection& db) -> model::Result<std::optional<file>> {
      auto b = VK_TRY(model::build(uuid, db));
      // A build without a main binary gives none, which becomes a 404 below rather than an error.
      if (!b.second.main_binary) return std::nullopt;
      auto f = VK_TRY(model::build_artifact_by_id(*b.second.main_binary, db));
      return f;
    });
  });
  co_return or_model_error(req, main_binary, [&](const std::optional<file>& f) {
    if (!f) return not_found(req);
    // 302 points to the artifact under the decoded job name, so links::job_build_artifact::make
    // encodes it once again.
    return http::redirect(302, links::job_build_artifact::make(job_of_segment(job_name), uuid,
                                                               links::job_build_artifact::File{f->filepath.string()}));
  });
}

namespace {

// The diffoscope route's answers other than a report: kept by no cache, as
// the next request may find the report.
http::Response report_status(int status, std::string_view heading, std::string_view message) {
  http::Response res = html_response(status, views::diffoscope_status(heading, message));
  res.set("cache-control", "no-store");
  return res;
}

// Seconds a client is asked to wait before asking again.
constexpr std::string_view refresh_seconds = "5";
// Sent as retry-after with the 503 from a full queue, while refresh_seconds goes with the 202.
constexpr std::string_view retry_after_seconds = "60";

}  // namespace

http::awaitable<http::Response> diffoscope_report(const ServerSettings& settings, http::Request& req,
                                                  const url::Target& target, const base::Uuid& left,
                                                  const base::Uuid& right) {
  // With diffoscope disabled the route answers 404 without touching the database.
  if (!settings.diffoscope)
    co_return report_status(404, "No diffoscope reports", "Diffoscope reports are not enabled on this server.");
  diffoscope::Service& service = *settings.diffoscope;
  const auto path = query_text(target, "path");
  // Carries the two artifact rows and the state of the cached report out of the blocking call.
  struct Lookup {
    std::pair<file, file> files;
    diffoscope::Found found;
  };
  // The path is only looked up among the builds' artifact rows.
  auto lookup = co_await http::blocking([&]() -> model::Result<Lookup> {
    auto files = VK_TRY(read_model(
        settings, [&](sqlite::Connection& db) { return model::compared_artifacts(left, right, path, db); }));
    // Identical digests skip the report search; found keeps its default value and is not read
    // afterwards.
    if (files.first.sha256 == files.second.sha256) return Lookup{std::move(files), {}};
    const std::string stem = model::diffoscope_stem(files.first.sha256, files.second.sha256);
    // Results older than failure_ttl are passed to diffoscope::find, which decides what counts as
    // an expired failure.
    auto found = diffoscope::find(service.dir(), stem, service.config().failure_ttl);
    return Lookup{std::move(files), std::move(found)};
  });
  if (!lookup) co_return model_error_response(req, lookup.error());
  const auto& [l, r] = lookup->files;
  if (l.sha256 == r.sha256)
    co_return report_status(200, "Identical files",
                            "The two files are identical (same SHA-256 digest): there are no differences to report.");
  switch (lookup->found.state) {
    case diffoscope::Found::State::Ready: {
      // The tag comes from the two digests, so the same pair always has the same tag and a client
      // can revalidate it.
      const std::string etag = "\"" + model::diffoscope_stem(l.sha256, r.sha256) + "\"";
      http::Response res = co_await file_response(req, lookup->found.path.string(), std::string(text_html), etag);
      add_report_headers(res);
      co_return res;
    }
    case diffoscope::Found::State::Failed:
      // The reason from find is appended to the page text.
      co_return report_status(500, "No diffoscope report",
                              "diffoscope could not compare these files; it is tried again later. " +
                                  lookup->found.reason);
    // Nothing stored yet: the job is submitted below.
    case diffoscope::Found::State::Absent: break;
  }
  const auto submitted =
      service.submit({l.sha256, r.sha256, model::artifact_path(l), model::artifact_path(r), settings.datadir});
  // A full queue gives 503 with retry-after, and any other result of submit gives 202.
  if (submitted == diffoscope::Submitted::Full) {
    http::Response res = report_status(503, "Diffoscope is busy",
                                       "Too many diffoscope reports are being computed; please try again later.");
    res.set("retry-after", std::string(retry_after_seconds));
    co_return res;
  }
  http::Response res = report_status(
      202, "Diffoscope report", "The diffoscope report is being computed; this page reloads until it is ready.");
  // refresh makes the browser reload the page until the report is Ready.
  res.set("refresh", std::string(refresh_seconds));
  co_return res;
}

http::awaitable<http::Response> hash(const ServerSettings& settings, http::Request& req, const std::string& sha256) {
  auto found = co_await http::blocking(
      [&] { return read_model(settings, [&](sqlite::Connection& db) { return model::build_hash(sha256, db); }); });
  co_return or_model_error(req, found, [&](const std::optional<std::pair<std::string, build>>& hit) {
    // An unknown digest is a plain 404; a known one redirects to the first matching build's page.
    if (!hit) return not_found(req);
    return http::redirect(302, links::job_build::make(hit->first, hit->second.uuid));
  });
}

http::awaitable<http::Response> compare_builds(const ServerSettings& settings, http::Request& req,
                                               const base::Uuid& left, const base::Uuid& right) {
  const Compute compute = [&]() -> http::awaitable<Computed> {
    // Awaited in a statement of its own: g++ 12 destroys the temporaries of
    // an aggregate holding a co_await twice.
    http::Response response = co_await compare_uncached(settings, req, left, right);
    // Computed is built with the response only, and its other members keep their defaults.
    co_return Computed{std::move(response)};
  };
  co_return co_await cached_page(settings, req, compute);
}

}  // namespace vardek_web
