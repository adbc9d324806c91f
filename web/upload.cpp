#include "web/upload.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "auth/vardek_web_auth.hpp"
#include "model/model.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/text.hpp"
#include "records/asn.hpp"
#include "web/basic_auth.hpp"
#include "web/negotiation.hpp"
#include "web/responses.hpp"

namespace vardek_web {

namespace {

enum class UploadOutcome { Created, Unauthorized, Conflict, InternalError };

// The database step of both endpoints: the user's right to the job, a UUID
// not yet taken (else `taken`), then add_build.
model::Result<UploadOutcome> store(const ServerSettings& settings, const RequestUser& user, const vardek::exec& record,
                             UploadOutcome taken) {
  return model::with_connection(*settings.pool, [&](sqlite::Connection& db) -> model::Result<UploadOutcome> {
    auto allowed = VK_TRY(model::authorized(user.id, user.info, record.job.name, db));
    if (!allowed) return UploadOutcome::Unauthorized;
    auto exists = VK_TRY(model::build_exists(record.uuid, db));
    if (exists) return taken;
    VK_TRY(model::add_build(settings.datadir, settings.configdir, user.id, record, db));
    return UploadOutcome::Created;
  });
}

http::Response answer(const http::Request& req, const model::Result<UploadOutcome>& outcome, const base::Uuid& uuid) {
  return or_model_error(req, outcome, [&](UploadOutcome o) {
    switch (o) {
      case UploadOutcome::Created: {
        http::Response created;
        created.status = 201;
        created.body = std::string{};
        return created;
      }
      case UploadOutcome::Unauthorized: return http::text_response(401, "Unauthorized!\n");
      case UploadOutcome::Conflict:
        logging::info(log_source(), "Build with same uuid exists: {}", base::to_string(uuid));
        return http::text_response(409, "Build with same uuid exists: " + base::to_string(uuid) + "\n");
      case UploadOutcome::InternalError: break;
    }
    return http::text_response(500, "Internal server error\n");
  });
}

std::optional<http::Response> refuse_job_name(std::string_view name) {
  if (model::is_valid_job_name(name)) return std::nullopt;
  logging::debug(log_source(), "Client provided bad job name: {}", base::quoted(name));
  return http::text_response(400, "Bad job name provided.\n");
}

// A file path after removing "." segments and each segment followed by "..".
struct NormalPath {
  bool absolute = false;
  std::vector<std::string> segments;
  bool directory = false;  // ends in "/", "." or ".."

  std::string text() const {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
    if (out.empty()) return "./";
    return directory && !segments.empty() ? out + "/" : out;
  }
};

std::expected<NormalPath, std::string> normalise(std::string_view text) {
  if (text.empty()) return std::unexpected("empty path");
  if (text.find('\0') != std::string_view::npos) return std::unexpected("path with a NUL byte");
  NormalPath p;
  p.absolute = text.front() == '/';
  if (p.absolute) text.remove_prefix(1);
  auto parts = base::split(text, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view seg = parts[i];
    bool last = i + 1 == parts.size();
    if (seg.empty() || seg == "." || seg == "..") {
      if (seg == "..") {
        if (!p.segments.empty() && p.segments.back() != "..") p.segments.pop_back();
        else if (!p.absolute) p.segments.emplace_back("..");
      }
      p.directory = last;
      continue;
    }
    p.segments.emplace_back(seg);
    p.directory = false;
  }
  return p;
}

http::Response bad_binary_name() { return http::text_response(400, "Bad binary name provided.\n"); }

// The file name of a manual upload: "binary_name" normalised, which must be
// a single segment, or the job name with ".bin".
std::expected<std::string, http::Response> binary_name(const url::Target& target, const std::string& job) {
  auto given = query_text(target, "binary_name");
  if (!given) return job + ".bin";
  auto path = normalise(*given);
  if (!path) {
    logging::debug(log_source(), "Client provided bad binary name: {}", path.error());
    return std::unexpected(bad_binary_name());
  }
  if (path->absolute || path->directory || path->segments.size() != 1 || path->segments.front() == "..") {
    logging::debug(log_source(), "Client provided illegal binary name: {}", base::quoted(path->text()));
    return std::unexpected(bad_binary_name());
  }
  return path->segments.front();
}

}  // namespace

std::string pp_exec(const vardek::exec& exec) {
  return fmt::format("{}({})", exec.job.name, base::to_string(exec.uuid));
}

http::awaitable<http::Response> upload(const ServerSettings& settings, http::Request& req) {
  auto user = authenticated(req);
  if (!user) co_return std::move(user.error());
  auto record = co_await http::blocking([&] { return vardek::asn::exec_of_str(req.body); });
  if (!record) {
    logging::warn(log_source(), "Received bad vardek ASN.1 from {}", base::quoted(user->info.username));
    logging::debug(log_source(), "Bad vardek ASN.1: {}", record.error());
    co_return http::text_response(500, "Internal server error\n");
  }
  // The record holds its own copy of every file: free the body before staging.
  std::string().swap(req.body);
  logging::debug(log_source(), "Received build {}", pp_exec(*record));
  if (auto refused = refuse_job_name(record->job.name)) co_return std::move(*refused);
  auto outcome = co_await http::blocking([&] { return store(settings, *user, *record, UploadOutcome::Conflict); });
  co_return answer(req, outcome, record->uuid);
}

http::awaitable<http::Response> upload_binary(const ServerSettings& settings, http::Request& req,
                                              const url::Target& target, const std::string& job,
                                              const std::string& platform) {
  auto user = authenticated(req);
  if (!user) co_return std::move(user.error());
  if (auto refused = refuse_job_name(job)) co_return std::move(*refused);
  auto name = binary_name(target, job);
  if (!name) co_return std::move(name.error());
  const base::Ptime now = base::now();
  vardek::exec record{
      .job = {.name = job, .platform = platform, .script = "# This artifact was manually built\n"},
      .uuid = base::uuid_v4(),
      .console = {},
      .start = now,
      .finish = now,
      .result = vardek::Exited{0},
      .data = {},
  };
  record.data.push_back({"bin/" + *name, std::move(req.body)});
  auto outcome = co_await http::blocking([&] { return store(settings, *user, record, UploadOutcome::InternalError); });
  co_return answer(req, outcome, record.uuid);
}

}  // namespace vardek_web
