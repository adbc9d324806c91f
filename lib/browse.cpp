/*
 * Request handlers for the build pages and downloads. Each handler runs its model queries on one
 * pooled database connection inside http::blocking, then turns a model error into a response
 * through or_model_error or model_error_response. Pages with both forms call negotiate, which
 * picks JSON or HTML from the Accept header. File downloads go through file_response, which checks
 * the file and may hash it on the blocking side, and answers 304 when the client already holds the
 * same entity tag. The page builders (index_jobs, job_page, build_page, comparison_inputs) run a
 * fixed sequence of queries in which the first model error ends the whole sequence.
 */
#include "lib/browse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/link.hpp"
#include "lib/model.hpp"
#include "lib/model_read.hpp"
#include "lib/views.hpp"
#include "lib/utils.hpp"
#include "lib/views_compare.hpp"
#include "lib/views_pages.hpp"
#include "opamdiff/opamdiff.hpp"
#include "platform/opam/switch.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/integer.hpp"
#include "platform/base/sha256.hpp"
#include "platform/html/html.hpp"
#include "url/pct.hpp"
#include "viz/viz.hpp"

namespace vardek_web {

namespace {

namespace fs = std::filesystem;
using representation::build;
using representation::file;

// Used for rendered pages and also as the content type of cached visualisations, which are served
// as files.
constexpr std::string_view text_html = "text/html; charset=utf-8";

// Pages link jobs with their names percent-encoded (links::job::make), so
// the segment is decoded to find the job again.
std::string job_of_segment(std::string_view segment) { return url::pct::decode(segment, false); }

// Only spaces and tabs are stripped, from both ends; a value made only of blanks becomes empty.
// is_accept_json applies it to each media range before comparing.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lambda takes unsigned char so that bytes above 0x7F reach std::tolower as non-negative
// values; only ASCII letters change.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Media types by lower-case extension.
constexpr std::pair<std::string_view, std::string_view> extension_types[] = {
    {"7z", "application/x-7z-compressed"},
    {"asc", "application/pgp-signature"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"iso", "application/x-iso9660-image"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"md", "text/markdown"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rpm", "application/x-rpm"},
    {"rss", "application/rss+xml"},
    {"sh", "application/x-sh"},
    {"sig", "application/pgp-signature"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
};

// The text after the last "." of the last segment; a leading dot starts no
// extension.
std::string_view extension(std::string_view path) {
  // Example: "a/b.tar.gz" gives the name "b.tar.gz" and the extension "gz"; ".hidden" has its dot
  // at 0 and gives empty; "dir.d/file" looks only at "file" and gives empty.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The page node is wrapped into a complete document before it is sent.
http::Response html_response(int status, const html::Node& page) {
  return http::text_response(status, html::document(page), std::string(text_html));
}

// Invalid UTF-8 (names come from uploads) becomes U+FFFD rather than failing
// the request.
http::Response json_response(const nlohmann::ordered_json& value) {
  // An indent of -1 gives compact output, and ensure_ascii set to false keeps non-ASCII text as
  // UTF-8 instead of escaping it.
  return http::text_response(200, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                             "application/json");
}

// Only the chosen view is called, so the other form is never built; the status is always 200.
template <typename Json, typename Page>
http::Response negotiate(const http::Request& req, Json&& json_view, Page&& page_view) {
  if (is_accept_json(req)) return json_response(json_view());
  return html_response(200, page_view());
}

// A model sequence on one pooled connection.
template <typename F>
auto on_connection(const ServerSettings& settings, F&& f) {
  // Handlers call this only inside http::blocking, so the queries run on the blocking side.
  return model::with_connection(*settings.pool, std::forward<F>(f));
}

// Unexpected failures end the request through the server's exception
// handling (500).
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Lower-case hexadecimal SHA-256 of the file's contents, read in pieces.
std::string file_sha256_hex(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes started elsewhere in the server.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path + ": " + std::generic_category().message(errno));
  // The destructor closes the descriptor on every exit, including the exceptions thrown by fail.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  base::Sha256 digest;
  // Reads go through a 64 KiB buffer, so large artifacts are never held in memory whole.
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      // A read interrupted by a signal is retried rather than treated as an error.
      if (errno == EINTR) continue;
      fail("cannot read " + path + ": " + std::generic_category().message(errno));
    }
    // A read of zero bytes is end of file; an empty file gives the digest of no input.
    if (got == 0) break;
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  return base::hex_encode(digest.finish());
}

// A file streamed from disk. Without an entity tag one is made from the
// contents; an "if-none-match" equal to the tag byte for byte gives 304.
http::awaitable<http::Response> file_response(const http::Request& req, std::string path, std::string content_type,
                                              std::optional<std::string> etag) {
  // The lambda captures etag by reference, so a tag computed from the contents here is still set
  // after the co_await. A missing file or a directory throws, which ends the request with 500. The
  // file is hashed before its size is read.
  auto size = co_await http::blocking([&]() -> std::uint64_t {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) fail("file not found: " + path);
    if (fs::is_directory(status)) fail("is a directory: " + path);
    if (!etag) etag = "\"" + file_sha256_hex(path) + "\"";
    const auto n = fs::file_size(path, ec);
    if (ec) fail("cannot read the size of " + path + ": " + ec.message());
    return n;
  });
  http::Response res;
  // The comparison is exact: a header listing several tags, or a weak tag, never matches and gets
  // the full response.
  if (auto given = req.header("if-none-match"); given && *given == *etag) {
    // The 304 carries no body and sets omit_body, so no file is opened for it.
    res.status = 304;
    res.body = std::string{};
    res.omit_body = true;
    co_return res;
  }
  // For HTTP/1.1 requests the response asks for the connection to be closed after the file body.
  if (req.version == 11) res.headers.emplace_back("connection", "close");
  res.headers.emplace_back("content-type", std::move(content_type));
  // The length is the size read on the blocking side, which is also the size given to FileBody.
  res.headers.emplace_back("content-length", std::to_string(size));
  res.headers.emplace_back("etag", std::move(*etag));
  // The body holds only the path and the size; the file's contents are read when the response is
  // sent.
  res.body = http::FileBody{std::move(path), size};
  co_return res;
}

// Wraps a model NotFound error as the error result of a Result of any type.
template <typename T>
model::Result<T> not_found() {
  return std::unexpected(model::ModelError{model::NotFound{}});
}

}  // namespace

bool is_accept_json(const http::Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (name != "accept") continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      entry = trim(entry.substr(0, entry.find(';')));
      if (entry == "application/json") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Only an exact match on one of the listed types gains the charset. Example: "text/plain" becomes
// "text/plain; charset=utf-8", while "text/css" and "text/html; charset=utf-8" come back
// unchanged.
std::string append_charset(std::string_view media_type) {
  constexpr std::string_view with_charset[] = {"text/plain",          "text/html",           "text/xml",
                                               "text/vnd.wap.wml",    "application/rss+xml", "application/javascript",
                                               "application/atom+xml"};
  std::string out(media_type);
  if (std::find(std::begin(with_charset), std::end(with_charset), media_type) != std::end(with_charset))
    out += "; charset=utf-8";
  return out;
}

// The checks are ordered. The three fixed artifact names match only as whole paths. "build-hashes"
// matches as an extension in any case, such as "x.BUILD-HASHES". Anything under "bin/" is binary,
// even "bin/a.txt". After that comes the table, and finally octet-stream. Example: "doc/README.MD"
// lowers to "md", which gives "text/markdown".
std::string mime_lookup(std::string_view filepath) {
  if (filepath == "opam-switch" || filepath == "system-packages" || filepath == "build-environment")
    return append_charset("text/plain");
  const std::string ext = lower(extension(filepath));
  if (ext == "build-hashes") return append_charset("text/plain");
  if (filepath.starts_with("bin/")) return append_charset("application/octet-stream");
  for (const auto& [e, type] : extension_types)
    if (e == ext) return append_charset(type);
  return append_charset("application/octet-stream");
}

// Collects every value the query gives for key and leaves the choice among them to fix_q; a target
// without a query passes an empty list.
std::optional<std::string> query_text(const url::Target& target, std::string_view key) {
  return fix_q(target.query ? target.query->values(key) : std::vector<std::string>{});
}

// The fallback applies both when the key is absent and when its text does not parse as an integer;
// for example "?count=abc" gives 20 in failed_builds.
std::int64_t query_int(const url::Target& target, std::string_view key, std::int64_t fallback) {
  const auto given = query_text(target, key);
  if (!given) return fallback;
  // The reader of version numbers in the visualisation cache: the same syntax.
  return base::int_of_string(*given).value_or(fallback);
}

// With no filter, or with expired_jobs equal to zero, the threshold is the epoch. Otherwise it is
// the same time of day, expired_jobs days earlier: now.day 20000 with 30 gives day 19970.
// Overflow, or a day that of_day_ps rejects, falls back to the epoch. A negative count moves the
// threshold into the future.
base::Ptime expiry_threshold(base::Ptime now, std::int64_t expired_jobs, bool filter) {
  const base::Ptime epoch{};
  if (!filter || expired_jobs == 0) return epoch;
  std::int64_t day = 0;
  if (__builtin_sub_overflow(now.day, expired_jobs, &day)) return epoch;
  return base::of_day_ps(day, now.ps).value_or(epoch);
}

// For each job, the latest build with a main binary is fetched for each platform. A platform
// without one is logged and skipped, and only builds finishing strictly after threshold are kept.
// A job with nothing kept is left out entirely. Any query error discards the whole index.
model::Result<views::builds::JobsBySection> index_jobs(const std::filesystem::path& datadir, base::Ptime threshold,
                                                       sqlite::Connection& db) {
  auto jobs = model::jobs_with_section_synopsis(db);
  if (!jobs) return std::unexpected(jobs.error());
  views::builds::JobsBySection sections;
  for (const model::JobSummary& job : *jobs) {
    auto platforms = model::platforms_of_job(job.id, db);
    if (!platforms) return std::unexpected(platforms.error());
    std::vector<views::builds::PlatformBuild> kept;
    for (const std::string& platform : *platforms) {
      auto latest = model::build_with_main_binary(job.id, platform, db);
      if (!latest) return std::unexpected(latest.error());
      if (!*latest) {
        logging::warn(log_source(), "Job without builds: {}", job.name);
        continue;
      }
      // The comparison is strict, so a build that finished exactly at the threshold is dropped.
      if ((*latest)->first.finish > threshold)
        kept.push_back({platform, std::move((*latest)->first), std::move((*latest)->second)});
    }
    if (kept.empty()) continue;
    // The same query without a platform selects the build whose solo5 notes are shown for the job.
    auto newest = model::build_with_main_binary(job.id, std::nullopt, db);
    if (!newest) return std::unexpected(newest.error());
    std::optional<views::builds::Latest> latest;
    // When there is no such build, or its notes cannot be read, the job is still listed, only
    // without a Latest entry.
    if (*newest)
      if (auto notes = model::solo5_manifest(datadir, (*newest)->second))
        latest = views::builds::Latest{std::move((*newest)->first), std::move(notes->first), notes->second};
    // Jobs without a section are grouped under "Uncategorized"; inside a section, jobs keep the
    // order the query returned them in.
    sections[job.section.value_or("Uncategorized")].push_back(
        {job.name, job.synopsis, std::move(kept), std::move(latest)});
  }
  return sections;
}

model::Result<JobPage> job_page(std::string_view job_name, const std::optional<std::string>& platform, bool failed,
                                sqlite::Connection& db) {
  auto job = model::job_and_readme(job_name, db);
  if (!job) return std::unexpected(job.error());
  // failed selects the query that also lists failed builds; both group builds by their output.
  auto list = failed ? model::builds_grouped_by_output_with_failed(job->first, platform, db)
                     : model::builds_grouped_by_output(job->first, platform, db);
  if (!list) return std::unexpected(list.error());
  return JobPage{std::move(job->second), std::move(*list)};
}

// Fills the build page in a fixed order: the build, its main binary if it has one, then the
// related-build lists.
model::Result<views::job_build::Page> build_page(std::string_view job_name, const base::Uuid& uuid,
                                                 sqlite::Connection& db) {
  auto b = model::build(uuid, db);
  if (!b) return std::unexpected(b.error());
  const auto& [build_id, record] = *b;
  views::job_build::Page p{.job_name = std::string(job_name), .build = record};
  if (record.main_binary) {
    auto main_binary = model::build_artifact_by_id(*record.main_binary, db);
    if (!main_binary) return std::unexpected(main_binary.error());
    p.main_binary = std::move(*main_binary);
  }
  // Each step in order; the first error ends the sequence.
  auto step = [](auto result, auto& into) -> std::optional<model::ModelError> {
    if (!result) return result.error();
    into = std::move(*result);
    return std::nullopt;
  };
  if (auto e = step(model::build_artifacts(build_id, db), p.artifacts)) return std::unexpected(*e);
  if (auto e = step(model::builds_with_same_input_and_same_main_binary(build_id, db), p.same_input_same_output))
    return std::unexpected(*e);
  if (auto e =
          step(model::builds_with_different_input_and_same_main_binary(build_id, db), p.different_input_same_output))
    return std::unexpected(*e);
  if (auto e =
          step(model::builds_with_same_input_and_different_main_binary(build_id, db), p.same_input_different_output))
    return std::unexpected(*e);
  if (auto e = step(model::latest_successful_build(record.job_id, record.platform, db), p.latest))
    return std::unexpected(*e);
  if (auto e = step(model::next_successful_build_different_output(build_id, db), p.next)) return std::unexpected(*e);
  if (auto e = step(model::previous_successful_build_different_output(build_id, db), p.previous))
    return std::unexpected(*e);
  return p;
}

http::awaitable<http::Response> builds(const ServerSettings& settings, http::Request& req, bool filter, bool all) {
  // The threshold is computed from the current time before the blocking call; all only changes how
  // the views render.
  const base::Ptime threshold = expiry_threshold(base::now(), settings.expired_jobs, filter);
  auto jobs = co_await http::blocking([&] {
    return on_connection(settings, [&](sqlite::Connection& db) { return index_jobs(settings.datadir, threshold, db); });
  });
  // A model error becomes its error response, and a success goes through negotiate.
  co_return or_model_error(req, jobs, [&](const views::builds::JobsBySection& sections) {
    return negotiate(
        req, [&] { return views::builds::make_json(all, sections); },
        [&] { return views::builds::make(all, sections); });
  });
}

http::awaitable<http::Response> failed_builds(const ServerSettings& settings, http::Request& req,
                                              const url::Target& target) {
  const auto platform = query_text(target, "platform");
  // Paging defaults: 20 builds starting at offset 0 when the query gives none or gives an
  // unreadable number.
  const std::int64_t count = query_int(target, "count", 20);
  const std::int64_t start = query_int(target, "start", 0);
  auto found = co_await http::blocking([&] {
    return on_connection(settings,
                         [&](sqlite::Connection& db) { return model::failed_builds(start, count, platform, db); });
  });
  co_return or_model_error(req, found, [&](const std::vector<std::pair<std::string, build>>& list) {
    return html_response(200, views::failed_builds(start, count, list));
  });
}

http::awaitable<http::Response> job(const ServerSettings& settings, http::Request& req, const url::Target& target,
                                    const std::string& job_name, bool failed) {
  // Job names arrive percent-encoded, and the decoded name is used both for the query and in the
  // views.
  const std::string name = job_of_segment(job_name);
  const auto platform = query_text(target, "platform");
  auto found = co_await http::blocking([&] {
    return on_connection(settings, [&](sqlite::Connection& db) { return job_page(name, platform, failed, db); });
  });
  co_return or_model_error(req, found, [&](const JobPage& f) {
    return negotiate(
        req, [&] { return views::job::make_json(failed, name, platform, f.readme, f.builds); },
        [&] { return views::job::make(failed, name, platform, f.readme, f.builds); });
  });
}

http::awaitable<http::Response> redirect_latest(const ServerSettings& settings, http::Request& req,
                                                const url::Target& target, const std::string& job_name,
                                                std::optional<std::string> rest) {
  const std::string name = job_of_segment(job_name);
  const auto platform = query_text(target, "platform");
  auto uuid = co_await http::blocking([&] {
    // There are two distinct not-found cases: no job with this name, and a job with no successful
    // build for the platform.
    return on_connection(settings, [&](sqlite::Connection& db) -> model::Result<base::Uuid> {
      auto id = model::job_id(name, db);
      if (!id) return std::unexpected(id.error());
      if (!*id) return not_found<base::Uuid>();
      auto latest = model::latest_successful_build_uuid(**id, platform, db);
      if (!latest) return std::unexpected(latest.error());
      if (!*latest) return not_found<base::Uuid>();
      return **latest;
    });
  });
  co_return or_model_error(req, uuid, [&](const base::Uuid& u) {
    // The query string stays behind; the rest of the path goes along as sent.
    return http::redirect(
        307, rest ? links::job_build_artifact::make_from_string(name, u, *rest) : links::job_build::make(name, u));
  });
}

http::awaitable<http::Response> job_build(const ServerSettings& settings, http::Request& req,
                                          const std::string& job_name, const base::Uuid& uuid) {
  const std::string name = job_of_segment(job_name);
  auto page = co_await http::blocking([&]() -> model::Result<views::job_build::Page> {
    auto found = on_connection(settings, [&](sqlite::Connection& db) { return build_page(name, uuid, db); });
    // The binary's notes are read after the connection went back to the pool.
    if (found && found->main_binary) found->solo5 = model::solo5_manifest(settings.datadir, *found->main_binary);
    return found;
  });
  co_return or_model_error(req, page, [&](const views::job_build::Page& p) {
    return negotiate(
        req, [&] { return views::job_build::make_json(p); }, [&] { return views::job_build::make(p); });
  });
}

http::awaitable<http::Response> job_build_file(const ServerSettings& settings, http::Request& req,
                                               const base::Uuid& uuid, const std::string& filepath) {
  // Links encode each segment of the path (links::pp_path).
  const std::string path = url::pct::decode(filepath, false);
  // An empty path or one containing a NUL byte is answered as not found before the database is
  // touched.
  if (path.empty() || path.find('\0') != std::string::npos) co_return not_found_handler(req);
  auto artifact = co_await http::blocking([&] {
    return on_connection(settings, [&](sqlite::Connection& db) { return model::build_artifact(uuid, path, db); });
  });
  if (!artifact) co_return model_error_response(req, artifact.error());
  // The artifact's stored SHA-256, base64-encoded inside quotes, serves as the entity tag, so the
  // file is never hashed here; the stored path is joined under datadir.
  co_return co_await file_response(req, (fs::path(settings.datadir) / model::artifact_path(*artifact)).string(),
                                   mime_lookup(artifact->filepath.string()),
                                   "\"" + base::base64_encode(artifact->sha256) + "\"");
}

http::awaitable<http::Response> job_build_static_file(const ServerSettings& settings, http::Request& req,
                                                      const base::Uuid& uuid, url::ScriptOrConsole which) {
  auto path = co_await http::blocking([&] {
    return on_connection(settings, [&](sqlite::Connection& db) {
      return which == url::ScriptOrConsole::Script ? model::build_script_by_uuid(settings.datadir, uuid, db)
                                                   : model::build_console_by_uuid(settings.datadir, uuid, db);
    });
  });
  if (!path) co_return model_error_response(req, path.error());
  // No tag is passed, so file_response hashes the script or console file on each request that
  // reaches it.
  co_return co_await file_response(req, path->string(), "text/plain; charset=utf-8", std::nullopt);
}

http::awaitable<http::Response> job_build_viz(const ServerSettings& settings, http::Request& req,
                                              const base::Uuid& uuid, url::Viz which) {
  // Any value other than Treemap maps to the dependencies visualisation.
  const viz::VizType kind = which == url::Viz::Treemap ? viz::VizType::Treemap : viz::VizType::Dependencies;
  auto path = co_await http::blocking([&] {
    return on_connection(settings, [&](sqlite::Connection& db) {
      return model::try_load_cached_visualization(settings.datadir, uuid, kind, db);
    });
  });
  if (!path) co_return model_error_response(req, path.error());
  co_return co_await file_response(req, path->string(), std::string(text_html), std::nullopt);
}

http::awaitable<http::Response> exec(const ServerSettings& settings, http::Request& req, const base::Uuid& uuid) {
  auto record = co_await http::blocking([&] {
    return on_connection(settings,
                         [&](sqlite::Connection& db) { return model::exec_of_build(settings.datadir, uuid, db); });
  });
  // The record bytes returned by the model are sent unchanged as binary.
  co_return or_model_error(req, record, [&](const std::string& bytes) {
    return http::text_response(200, bytes, "application/octet-stream");
  });
}

http::awaitable<http::Response> redirect_main_binary(const ServerSettings& settings, http::Request& req,
                                                     const std::string& job_name, const base::Uuid& uuid) {
  auto main_binary = co_await http::blocking([&] {
    return on_connection(settings, [&](sqlite::Connection& db) -> model::Result<std::optional<file>> {
      auto b = model::build(uuid, db);
      if (!b) return std::unexpected(b.error());
      // A build without a main binary yields an empty optional, which becomes a 404 below rather
      // than a model error.
      if (!b->second.main_binary) return std::nullopt;
      auto f = model::build_artifact_by_id(*b->second.main_binary, db);
      if (!f) return std::unexpected(f.error());
      return std::move(*f);
    });
  });
  co_return or_model_error(req, main_binary, [&](const std::optional<file>& f) {
    if (!f) return not_found_handler(req);
    // 302 to the artifact link for the main binary's file path under the same job and build.
    return http::redirect(302, links::job_build_artifact::make(job_of_segment(job_name), uuid,
                                                               links::job_build_artifact::File{f->filepath.string()}));
  });
}

http::awaitable<http::Response> hash(const ServerSettings& settings, http::Request& req, const std::string& sha256) {
  auto found = co_await http::blocking(
      [&] { return on_connection(settings, [&](sqlite::Connection& db) { return model::build_hash(sha256, db); }); });
  // No matching build gives 404; a hit redirects to that build's page under the job name the
  // lookup returned.
  co_return or_model_error(req, found, [&](const std::optional<std::pair<std::string, build>>& hit) {
    if (!hit) return not_found_handler(req);
    return http::redirect(302, links::job_build::make(hit->first, hit->second.uuid));
  });
}

namespace {

// What the comparison reads from the database and the store, in order.
struct ComparisonInputs {
  // The two builds' records, filled from the database before anything else.
  build left, right;
  // The contents of the opam-switch, build-environment and system-packages artifacts, in that
  // order.
  std::string switch_left, env_left, pkgs_left;
  std::string switch_right, env_right, pkgs_right;
  // Empty when the corresponding build has no main binary.
  std::optional<std::int64_t> size_left, size_right;
  std::string job_left, job_right;
};

// Reads the main binary's size only when the build names one; that artifact record must exist,
// otherwise its lookup error is returned.
model::Result<std::optional<std::int64_t>> main_binary_size(const build& b, sqlite::Connection& db) {
  if (!b.main_binary) return std::nullopt;
  auto f = model::build_artifact_by_id(*b.main_binary, db);
  if (!f) return std::unexpected(f.error());
  return f->size;
}

// Reads both builds first, then the three artifacts for the left build and then for the right,
// then the binary sizes and the job names. The first error returns at once and discards everything
// read so far.
model::Result<ComparisonInputs> comparison_inputs(const ServerSettings& settings, const base::Uuid& left,
                                                  const base::Uuid& right, sqlite::Connection& db) {
  ComparisonInputs in;
  auto l = model::build(left, db);
  if (!l) return std::unexpected(l.error());
  auto r = model::build(right, db);
  if (!r) return std::unexpected(r.error());
  in.left = std::move(l->second);
  in.right = std::move(r->second);
  // Each pair points at one build's uuid and its three output strings, so a single loop body fills
  // both sides.
  for (auto [uuid, texts] : {std::pair{&left, std::array{&in.switch_left, &in.env_left, &in.pkgs_left}},
                             std::pair{&right, std::array{&in.switch_right, &in.env_right, &in.pkgs_right}}}) {
    // These names line up by index with the three pointers in texts.
    const char* names[] = {"opam-switch", "build-environment", "system-packages"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto data = model::build_artifact_data(settings.datadir, *uuid, names[i], db);
      if (!data) return std::unexpected(data.error());
      *texts[i] = std::move(*data);
    }
  }
  for (auto [b, size] : {std::pair{&in.left, &in.size_left}, std::pair{&in.right, &in.size_right}}) {
    auto s = main_binary_size(*b, db);
    if (!s) return std::unexpected(s.error());
    *size = *s;
  }
  for (auto [b, name] : {std::pair{&in.left, &in.job_left}, std::pair{&in.right, &in.job_right}}) {
    auto n = model::job_name(b->job_id, db);
    if (!n) return std::unexpected(n.error());
    *name = std::move(*n);
  }
  return in;
}

}  // namespace

http::awaitable<http::Response> compare_builds(const ServerSettings& settings, http::Request& req,
                                               const base::Uuid& left, const base::Uuid& right) {
  // First phase: every database and store read, done on one connection.
  auto inputs = co_await http::blocking([&] {
    return on_connection(settings, [&](sqlite::Connection& db) { return comparison_inputs(settings, left, right, db); });
  });
  // Second phase, with no connection: a switch export that fails to parse is reported as "left: "
  // or "right: " followed by the parser's text.
  if (!inputs) co_return model_error_response(req, inputs.error());
  // Parsing and comparing the switches runs `diff` for changed opam files:
  // blocking work.
  auto compared = co_await http::blocking([&]() -> std::expected<opamdiff::Comparison, std::string> {
    auto sw_left = opam::parse_switch_export(inputs->switch_left);
    if (!sw_left) return std::unexpected("left: " + sw_left.error());
    auto sw_right = opam::parse_switch_export(inputs->switch_right);
    if (!sw_right) return std::unexpected("right: " + sw_right.error());
    return opamdiff::compare(*sw_left, *sw_right);
  });
  // A parse or comparison failure is logged and answered with a plain 500 rather than a model
  // error response.
  if (!compared) {
    logging::warn(log_source(), "Cannot compare opam switch exports: {}", compared.error());
    co_return http::text_response(500, "Internal server error\n");
  }
  // The environment and system package comparisons are made only after both switch exports have
  // parsed and compared.
  auto env = utils::compare_env(inputs->env_left, inputs->env_right);
  auto pkgs = utils::compare_pkgs(inputs->pkgs_left, inputs->pkgs_right);
  const auto& in = *inputs;
  co_return negotiate(
      req,
      [&] {
        // Only the JSON form receives the two main binary sizes.
        return views::compare_builds_json(in.job_left, in.job_right, in.left, in.right, in.size_left, in.size_right,
                                          env, pkgs, *compared);
      },
      [&] { return views::compare_builds(in.job_left, in.job_right, in.left, in.right, env, pkgs, *compared); });
}

}  // namespace vardek_web
