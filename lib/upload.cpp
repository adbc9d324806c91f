/*
 * Checks HTTP Basic credentials on every request and stores uploaded builds. The middleware parses
 * the header, then looks up the user and verifies the password on the blocking pool, and puts a
 * RequestUser in the request's `user`. Both endpoints read that user back through authenticated
 * and answer 401 without it. A full upload decodes its body as one exec record, while a binary
 * upload wraps its body in a new record. After the job-name check, store decides an Outcome and
 * answer turns it into a status.
 */
#include "lib/upload.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "auth/vardek_web_auth.hpp"
#include "lib/model.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/quote.hpp"
#include "records/asn.hpp"

namespace vardek_web {

namespace {

struct Credentials {
  std::string username;
  std::string password;
};

// Splits at every separator, keeps empty parts and always yields at least one part: "a  b" gives
// "a", "", "b", and "x" gives just "x".
std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Stands for a refused header value in log lines, which must not carry the
// credentials: its scheme word (none without a space) and its length.
std::string describe_header(std::string_view value) {
  auto space = value.find(' ');
  // For "Basic abc" this gives scheme "Basic", 9 bytes.
  return fmt::format("scheme {}, {} bytes", base::quoted(space == std::string_view::npos ? "" : value.substr(0, space)),
                     value.size());
}

// The name and password of a "Basic" header; the reason for none is logged.
std::optional<Credentials> credentials(const http::Request& req) {
  auto value = req.header("authorization");
  if (!value) {
    logging::debug(log_source(), "No Authorization header");
    return std::nullopt;
  }
  // Exactly one space must separate the scheme from the value, since doubled or trailing spaces
  // leave empty parts and make the count other than 2.
  auto parts = split_all(*value, ' ');
  if (parts.size() != 2 || parts[0] != "Basic") {
    logging::info(log_source(), "Bad Authorization header: {}", describe_header(*value));
    return std::nullopt;
  }
  auto decoded = base::base64_decode(parts[1]);
  if (!decoded) {
    logging::info(log_source(), "Invalid user / pasword encoding in {}: {}", describe_header(*value),
                  base::quoted(decoded.error()));
    return std::nullopt;
  }
  // Splits at the first colon, so the password may contain colons and the name cannot.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    logging::info(log_source(), "Invalid user / pasword encoding in {}", describe_header(*value));
    return std::nullopt;
  }
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Looks the user up (the connection goes back to the pool at once) and runs
// the password hash; both block, so this runs on the blocking pool.
std::optional<RequestUser> check(const ServerSettings& settings, const Credentials& c) {
  auto found =
      model::with_connection(*settings.pool, [&](sqlite::Connection& db) { return model::user(c.username, db); });
  // A database error, an unknown name and a wrong password each end in no user, logged at
  // different levels.
  if (!found) {
    logging::warn(log_source(), "Error getting user: {}", model::pp_error(found.error()));
    return std::nullopt;
  }
  if (!*found) {
    logging::info(log_source(), "Login attempt for nonexistent user {}", base::quoted(c.username));
    return std::nullopt;
  }
  auto& [id, info] = **found;
  if (!vardek_web_auth::verify_password(c.password, info)) {
    logging::info(log_source(), "Invalid password for {}", base::quoted(c.username));
    return std::nullopt;
  }
  logging::debug(log_source(), "Authenticated as {}", base::quoted(c.username));
  return RequestUser{id, std::move(info)};
}

http::awaitable<http::Response> basic_auth(const ServerSettings& settings, http::Request& req,
                                           const http::Handler& next) {
  if (auto c = credentials(req)) {
    auto user = co_await http::blocking([&] { return check(settings, *c); });
    // On any failure req.user is left untouched, so authenticated answers 401 later and the
    // request is not refused here.
    if (user) req.user = std::move(*user);
  }
  co_return co_await next(req);
}

// InternalError only ever comes from the `taken` value that upload_binary passes to store.
enum class Outcome { Created, Unauthorized, Conflict, InternalError };

// The database step of both endpoints: the user's right to the job, a UUID
// not yet taken (else `taken`), then add_build.
model::Result<Outcome> store(const ServerSettings& settings, const RequestUser& user, const vardek::exec& record,
                             Outcome taken) {
  // Authorization is checked before the UUID, so a user without rights to the job gets 401 whether
  // or not the build exists.
  return model::with_connection(*settings.pool, [&](sqlite::Connection& db) -> model::Result<Outcome> {
    auto allowed = model::authorized(user.id, user.info, record.job.name, db);
    if (!allowed) return std::unexpected(allowed.error());
    if (!*allowed) return Outcome::Unauthorized;
    auto exists = model::build_exists(record.uuid, db);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return taken;
    if (auto r = model::add_build(settings.datadir, settings.configdir, user.id, record, db); !r)
      return std::unexpected(r.error());
    return Outcome::Created;
  });
}

http::Response answer(const http::Request& req, const model::Result<Outcome>& outcome, const base::Uuid& uuid) {
  return or_model_error(req, outcome, [&](Outcome o) {
    switch (o) {
      case Outcome::Created: {
        http::Response created;
        created.status = 201;
        created.body = std::string{};
        return created;
      }
      case Outcome::Unauthorized: return http::text_response(401, "Unauthorized!\n");
      case Outcome::Conflict:
        logging::info(log_source(), "Build with same uuid exists: {}", base::to_string(uuid));
        return http::text_response(409, "Build with same uuid exists: " + base::to_string(uuid) + "\n");
      // InternalError leaves the switch and gets the 500 below.
      case Outcome::InternalError: break;
    }
    return http::text_response(500, "Internal server error\n");
  });
}

// Answers 400 before any database work when the job name fails the model's check.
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

  // An empty relative path renders as "./" and an empty absolute one as "/". The trailing "/" is
  // added only when segments remain, so "/a/" comes back unchanged but "/." gives "/".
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
  auto parts = split_all(text, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view seg = parts[i];
    bool last = i + 1 == parts.size();
    // Empty, "." and ".." segments set `directory` only when they come last, so "a/" and "a/." end
    // as directories while "a//b" is just "a/b".
    if (seg.empty() || seg == "." || seg == "..") {
      if (seg == "..") {
        // A ".." removes the name before it. With nothing to remove it is kept in a relative path
        // and dropped at the root: "/../a" becomes "/a", "../a" stays "../a", and "a/../../b"
        // becomes "../b".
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
  // The value comes from fix_q over all binary_name values. Without one, the name is the job name
  // plus ".bin".
  auto given = fix_q(target.query ? target.query->values("binary_name") : std::vector<std::string>{});
  if (!given) return job + ".bin";
  auto path = normalise(*given);
  if (!path) {
    logging::debug(log_source(), "Client provided bad binary name: {}", path.error());
    return std::unexpected(bad_binary_name());
  }
  // Only a single plain segment passes: "x/../y" yields "y", while "../y", ".", ".." and "y/" are
  // refused.
  if (path->absolute || path->directory || path->segments.size() != 1 || path->segments.front() == "..") {
    logging::debug(log_source(), "Client provided illegal binary name: {}", base::quoted(path->text()));
    return std::unexpected(bad_binary_name());
  }
  return path->segments.front();
}

}  // namespace

http::Middleware auth_middleware(const ServerSettings& settings) {
  // settings is captured by reference and must outlive the middleware.
  return [&settings](http::Request& req, const http::Handler& next) { return basic_auth(settings, req, next); };
}

std::expected<RequestUser, http::Response> authenticated(const http::Request& req) {
  // any_cast on a pointer gives null when `user` holds another type or nothing, which is the
  // unauthenticated case.
  if (const auto* user = std::any_cast<RequestUser>(&req.user)) return *user;
  http::Response res = http::text_response(401, "Unauthorized!\n");
  res.headers.emplace_back("www-authenticate", "Basic realm=\"vardek-web\"");
  return std::unexpected(std::move(res));
}

std::string pp_exec(const vardek::exec& exec) {
  return fmt::format("{}({})", exec.job.name, base::to_string(exec.uuid));
}

http::awaitable<http::Response> upload(const ServerSettings& settings, http::Request& req) {
  auto user = authenticated(req);
  if (!user) co_return std::move(user.error());
  // Decoding runs on the blocking pool. A record that does not decode is answered 500, and the
  // decoder's error is logged only at debug level.
  auto record = co_await http::blocking([&] { return vardek::asn::exec_of_str(req.body); });
  if (!record) {
    logging::warn(log_source(), "Received bad vardek ASN.1 from {}", base::quoted(user->info.username));
    logging::debug(log_source(), "Bad vardek ASN.1: {}", record.error());
    co_return http::text_response(500, "Internal server error\n");
  }
  // The record holds its own copy of every file: free the body before staging.
  std::string().swap(req.body);
  logging::debug(log_source(), "Received build {}", pp_exec(*record));
  // The job name can only be checked after decoding, since it comes from the record.
  if (auto refused = refuse_job_name(record->job.name)) co_return std::move(*refused);
  // A record whose UUID is already stored is answered 409.
  auto outcome = co_await http::blocking([&] { return store(settings, *user, *record, Outcome::Conflict); });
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
  // One time serves as both start and finish, so the record shows a run that took no time and
  // exited with 0.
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
  // The body moves into the record as its only file, bin/NAME.
  record.data.push_back({"bin/" + *name, std::move(req.body)});
  // The UUID comes fresh from uuid_v4, so finding it already stored is not the client's doing and
  // is answered 500 instead of 409.
  auto outcome = co_await http::blocking([&] { return store(settings, *user, record, Outcome::InternalError); });
  co_return answer(req, outcome, record.uuid);
}

}  // namespace vardek_web
