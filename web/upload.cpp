#include "web/upload.hpp"

#include <sys/statvfs.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <optional>
#include <variant>
#include <string_view>
#include <vector>

#include "auth/vardek_web_auth.hpp"
#include "model/error.hpp"
#include "model/ingest.hpp"
#include "model/names.hpp"
#include "model/store.hpp"
#include "model/users.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/text.hpp"
#include "records/stream.hpp"
#include "web/basic_auth.hpp"
#include "web/negotiation.hpp"
#include "web/responses.hpp"

namespace vardek_web {

namespace {

enum class UploadOutcome { Created, BadJobName, BadPlatformName, BadPath, Unauthorized, Conflict, InternalError };

// An uploaded path refused, and why (model::bad_upload_path).
struct PathRefusal {
  std::string path;
  std::string problem;
};

// Room on the data directory's file system kept free of uploads, for the
// database and everything else the server writes.
constexpr std::uint64_t free_space_margin = 64ull << 20;

// Whether the user may upload for the job; else the answer.
model::Result<std::optional<UploadOutcome>> refusal(sqlite::Connection& db, const RequestUser& user,
                                                    const vardek::exec& head, UploadOutcome taken) {
  auto allowed = VK_TRY(model::authorized(user.id, user.info, head.job.name, db));
  if (!allowed) {
    // The client is told no more than for wrong credentials; the operator
    // needs to know which right is missing.
    logging::warn(log_source(),
                  "Refusing an upload from {} to job {}: the user is restricted and has no access to the job "
                  "(vardek-db access-add grants it)",
                  base::quoted(user.info.username), base::quoted(head.job.name));
    return UploadOutcome::Unauthorized;
  }
  auto exists = VK_TRY(model::build_exists(head.uuid, db));
  if (exists) return taken;
  return std::nullopt;
}

// The database step of both endpoints: the user's right to the job, a UUID
// not yet taken (else `taken`), then add_build.
model::Result<UploadOutcome> store(const ServerSettings& settings, const RequestUser& user, const vardek::exec& head,
                                   model::Ingest& ingest, UploadOutcome taken) {
  return model::with_connection(*settings.pool, [&](sqlite::Connection& db) -> model::Result<UploadOutcome> {
    if (auto refused = VK_TRY(refusal(db, user, head, taken))) return *refused;
    const std::optional<model::Signing> signing =
        settings.signing_key ? std::optional<model::Signing>({*settings.signing_key, user.info.username}) : std::nullopt;
    auto added = model::add_build(settings.datadir, settings.configdir, user.id, head, ingest, db,
                                  signing ? &*signing : nullptr);
    if (!added && std::holds_alternative<model::Conflict>(added.error())) return taken;
    VK_TRY(std::move(added));
    logging::info(log_source(), "Stored build {} on {}, uploaded by {}", pp_exec(head), base::quoted(head.job.platform),
                  base::quoted(user.info.username));
    return UploadOutcome::Created;
  });
}

// 507 before any byte is read when the declared body would not leave the
// margin free on the data directory's file system.
std::optional<http::Response> refuse_when_full(const ServerSettings& settings, std::optional<std::uint64_t> length) {
  if (!length) return std::nullopt;
  struct statvfs fs {};
  if (::statvfs(settings.datadir.c_str(), &fs) != 0) return std::nullopt;
  const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (available >= free_space_margin && *length <= available - free_space_margin) return std::nullopt;
  logging::warn(log_source(), "Refusing an upload of {} bytes: {} bytes are free in {}", *length, available,
                settings.datadir);
  return http::text_response(507, "Insufficient storage\n");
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
      case UploadOutcome::BadJobName: return http::text_response(400, "Bad job name provided.\n");
      case UploadOutcome::BadPlatformName: return http::text_response(400, "Bad platform name provided.\n");
      case UploadOutcome::Unauthorized: return http::text_response(401, "Unauthorized!\n");
      case UploadOutcome::Conflict:
        logging::info(log_source(), "Build with same uuid exists: {}", base::to_string(uuid));
        return http::text_response(409, "Build with same uuid exists: " + base::to_string(uuid) + "\n");
      case UploadOutcome::BadPath:  // answered by path_refused, which names the path
      case UploadOutcome::InternalError: break;
    }
    return http::text_response(500, "Internal server error\n");
  });
}

bool bad_job_name(std::string_view name) {
  if (model::is_valid_job_name(name)) return false;
  logging::debug(log_source(), "Client provided bad job name: {}", base::quoted(name));
  return true;
}

bool bad_platform_name(std::string_view name) {
  if (model::is_valid_platform_name(name)) return false;
  logging::debug(log_source(), "Client provided bad platform name: {}", base::quoted(name));
  return true;
}

// The 400 naming a refused file path of an uploaded record.
http::Response path_refused(const PathRefusal& refusal) {
  const std::string text = fmt::format("{} ({})", base::quoted(refusal.path), refusal.problem);
  logging::debug(log_source(), "Client provided bad file path: {}", text);
  return http::text_response(400, fmt::format("Bad file path provided: {}.\n", text));
}

// The 503 past the bound on uploads received at once, before the body is read.
http::Response too_many_uploads(const ServerSettings& settings, const RequestUser& user) {
  logging::info(log_source(), "Refusing an upload from {}: {} uploads are being received",
                base::quoted(user.info.username), settings.uploads->count());
  http::Response res = http::text_response(503, "Too many uploads at once, try again later.\n");
  res.set("Retry-After", "10");
  return res;
}

// Receives an uploaded record into staging while it is decoded. Whether the
// upload is refused (job or platform name, rights, a UUID taken) is known
// once the head is, and a bad file path as its file begins; the rest is then
// decoded without storing anything, so that a record
// that turns out malformed is still answered as one, as before any refusal.
class RecordReceiver final : public vardek::asn::ExecSink {
 public:
  RecordReceiver(const ServerSettings& settings, const RequestUser& user) : settings_(settings), user_(user) {}

  bool head(vardek::exec&& head) override {
    head_ = std::move(head);
    logging::debug(log_source(), "Received build {}", pp_exec(head_));
    if (bad_job_name(head_.job.name)) {
      refused = UploadOutcome::BadJobName;
      return true;
    }
    if (bad_platform_name(head_.job.platform)) {
      refused = UploadOutcome::BadPlatformName;
      return true;
    }
    auto checked = model::with_connection(*settings_.pool, [&](sqlite::Connection& db) {
      return refusal(db, user_, head_, UploadOutcome::Conflict);
    });
    if (!checked) return stop(std::move(checked.error()));
    refused = *checked;
    if (refused) return true;
    auto opened = model::Ingest::open(settings_.datadir, head_);
    if (!opened && std::holds_alternative<model::Conflict>(opened.error())) {
      refused = UploadOutcome::Conflict;
      return true;
    }
    if (!opened) return stop(std::move(opened.error()));
    ingest = std::move(*opened);
    return true;
  }
  bool file_begin(std::string&& path, std::uint64_t size) override {
    if (!ingest) return true;
    if (auto problem = model::bad_upload_path(path)) {
      // The rest is decoded without storing anything, like after any refusal;
      // this runs on the blocking pool, where the staging files may go.
      bad_path = PathRefusal{std::move(path), std::move(*problem)};
      refused = UploadOutcome::BadPath;
      ingest.reset();
      return true;
    }
    if (model::keeps_contents(path)) {
      if (size > keep_left_) {
        too_large = true;
        return false;
      }
      keep_left_ -= size;
    }
    return ok(ingest->begin(std::move(path), size));
  }
  bool file_data(std::string_view piece) override { return !ingest || ok(ingest->write(piece)); }
  bool file_end() override { return !ingest || ok(ingest->end()); }

  const vardek::exec& head() const { return head_; }

  std::optional<UploadOutcome> refused;
  std::optional<PathRefusal> bad_path;  // with refused = BadPath
  std::optional<model::Error> error;    // why the receiver stopped
  bool too_large = false;               // a file to keep in memory passed the bound
  std::unique_ptr<model::Ingest> ingest;

 private:
  bool ok(model::Result<void> r) { return r || stop(std::move(r.error())); }
  bool stop(model::Error e) {
    error = std::move(e);
    return false;
  }

  const ServerSettings& settings_;
  const RequestUser& user_;
  vardek::exec head_;
  std::uint64_t keep_left_ = held_bytes_limit;
};

http::Response payload_too_large() { return http::text_response(413, "Payload too large\n"); }

// The answer when the body could not be read: the transport answers a body
// that is too large or malformed itself, and nothing to a peer that left.
http::Response unread_body() { return http::text_response(400, "Bad request\n"); }

// The answer to a record that could not be received whole.
http::Response not_received(const http::Request& req, const RecordReceiver& receiver,
                            const vardek::asn::StreamError& failure, const RequestUser& user) {
  using Kind = vardek::asn::StreamError::Kind;
  if (failure.kind == Kind::Malformed) {
    logging::warn(log_source(), "Received bad vardek ASN.1 from {}", base::quoted(user.info.username));
    logging::debug(log_source(), "Bad vardek ASN.1: {}", failure.text);
    return http::text_response(500, "Internal server error\n");
  }
  if (failure.kind == Kind::TooLarge || receiver.too_large) {
    logging::info(log_source(), "Upload from {} holds too much to keep in memory: {}",
                  base::quoted(user.info.username), failure.text);
    return payload_too_large();
  }
  return model_error_response(req, receiver.error.value_or(model::Error{model::Msg{failure.text}}));
}

// What ended a pump early: the body could not be read, or the consumer
// refused a piece.
template <typename E>
using Pumped = std::expected<void, std::variant<http::BodyError, E>>;

// Hands each piece of the body to `consume` on the blocking pool, and the
// empty piece at the end; the next piece arrives while the previous one is
// consumed (the transport keeps a piece valid until the second read after it).
template <typename E, typename Consume>
http::awaitable<Pumped<E>> pump(http::Body& body, Consume consume) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto piece = co_await body.read();
  for (;;) {
    if (!piece) co_return std::unexpected(piece.error());
    const std::string_view current = *piece;
    if (current.empty()) {
      auto done = co_await http::blocking([&] { return consume(current); });
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return Pumped<E>{};
    }
    auto [consumed, next] = co_await (http::blocking([&] { return consume(current); }) && body.read());
    if (!consumed) co_return std::unexpected(std::move(consumed.error()));
    piece = std::move(next);
  }
}

// Feeds the body to the decoder; the answer, or none once the record is
// received whole.
http::awaitable<std::optional<http::Response>> receive(const http::Request& req, http::Body& body,
                                                       vardek::asn::ExecDecoder& decoder,
                                                       const RecordReceiver& receiver, const RequestUser& user) {
  auto fed = co_await pump<vardek::asn::StreamError>(
      body, [&](std::string_view piece) { return piece.empty() ? decoder.finish() : decoder.feed(piece); });
  if (fed) co_return std::nullopt;
  if (std::holds_alternative<http::BodyError>(fed.error())) co_return unread_body();
  co_return not_received(req, receiver, std::get<vardek::asn::StreamError>(fed.error()), user);
}

// Removes what an upload left in staging (nothing once stored), off the
// socket threads.
http::awaitable<void> release(std::unique_ptr<model::Ingest>& ingest) {
  co_await http::blocking([&] { ingest.reset(); });
}

// `path` without its "." segments, and without each segment that ".."
// follows, together with that "..".
std::string normalised_path(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view segment : base::split(path, '/')) {
    if (segment == ".") continue;
    if (segment == ".." && !kept.empty() && !kept.back().empty() && kept.back() != "..") {
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  return fmt::format("{}", fmt::join(kept, "/"));
}

// Why `given`, normalised to `name`, cannot be the file name of a manual
// upload, if it cannot.
std::optional<std::string> bad_binary_name(std::string_view given, const std::string& name) {
  const std::string_view last = base::last_segment(given);
  if (last == "." || last == "..") return "a directory";
  if (auto problem = model::bad_upload_path(name)) return problem;
  if (name.find('/') != std::string::npos) return "more than one segment";
  return std::nullopt;
}

// The file name of a manual upload: "binary_name" normalised, or the job
// name with ".bin". Uploader scripts match the refusal's exact text, so the
// name and its problem go to the log only.
std::expected<std::string, http::Response> binary_name(const url::Target& target, const std::string& job) {
  auto given = query_text(target, "binary_name");
  if (!given) return job + ".bin";
  std::string name = normalised_path(*given);
  auto problem = bad_binary_name(*given, name);
  if (!problem) return name;
  logging::debug(log_source(), "Client provided bad binary name: {} ({})", base::quoted(*given), *problem);
  return std::unexpected(http::text_response(400, "Bad binary name provided.\n"));
}

// The body of a manual upload into a new staging directory, each piece
// written on the blocking pool; the answer, or none once it is whole. A
// file whose contents are kept in memory as well is read whole first,
// within the bound on what an upload may hold.
http::awaitable<std::optional<http::Response>> receive_binary(const ServerSettings& settings, http::Request& req,
                                                              const vardek::exec& head, const std::string& path,
                                                              std::unique_ptr<model::Ingest>& ingest) {
  std::optional<std::string> whole;
  if (model::keeps_contents(path)) {
    auto all = co_await req.body.read_all(held_bytes_limit);
    if (!all) co_return all.error() == http::BodyError::TooLarge ? payload_too_large() : unread_body();
    whole = std::move(*all);
  }
  auto step = [&](auto&& work) -> http::awaitable<std::optional<http::Response>> {
    auto done = co_await http::blocking(work);
    if (done) co_return std::nullopt;
    co_return model_error_response(req, done.error());
  };
  const std::uint64_t size = whole ? whole->size() : req.body.length().value_or(0);
  if (auto failed = co_await step([&]() -> model::Result<void> {
        ingest = VK_TRY(model::Ingest::open(settings.datadir, head));
        return ingest->begin(path, size);
      }))
    co_return failed;
  if (whole) {
    if (auto failed = co_await step([&] { return ingest->write(*whole); })) co_return failed;
    co_return co_await step([&] { return ingest->end(); });
  }
  auto written = co_await pump<model::Error>(
      req.body, [&](std::string_view piece) { return piece.empty() ? ingest->end() : ingest->write(piece); });
  if (written) co_return std::nullopt;
  if (std::holds_alternative<http::BodyError>(written.error())) co_return unread_body();
  co_return model_error_response(req, std::get<model::Error>(written.error()));
}

}  // namespace

std::string pp_exec(const vardek::exec& exec) {
  return fmt::format("{}({})", exec.job.name, base::to_string(exec.uuid));
}

http::awaitable<http::Response> upload(const ServerSettings& settings, http::Request& req) {
  auto user = authenticated(req);
  if (!user) co_return std::move(user.error());
  auto slot = settings.uploads->take();
  if (!slot) co_return too_many_uploads(settings, *user);
  if (auto full = co_await http::blocking([&] { return refuse_when_full(settings, req.body.length()); }))
    co_return std::move(*full);
  RecordReceiver receiver(settings, *user);
  vardek::asn::ExecDecoder decoder(receiver, req.body.length(), held_bytes_limit);
  auto failed = co_await receive(req, req.body, decoder, receiver, *user);
  http::Response res;
  if (failed) {
    res = std::move(*failed);
  } else if (receiver.bad_path) {
    res = path_refused(*receiver.bad_path);
  } else if (receiver.refused) {
    res = answer(req, *receiver.refused, receiver.head().uuid);
  } else {
    auto outcome = co_await http::blocking(
        [&] { return store(settings, *user, receiver.head(), *receiver.ingest, UploadOutcome::Conflict); });
    res = answer(req, outcome, receiver.head().uuid);
  }
  co_await release(receiver.ingest);
  co_return res;
}

http::awaitable<http::Response> upload_binary(const ServerSettings& settings, http::Request& req,
                                              const url::Target& target, const std::string& job,
                                              const std::string& platform) {
  auto user = authenticated(req);
  if (!user) co_return std::move(user.error());
  auto slot = settings.uploads->take();
  if (!slot) co_return too_many_uploads(settings, *user);
  if (bad_job_name(job)) co_return answer(req, UploadOutcome::BadJobName, {});
  if (bad_platform_name(platform)) co_return answer(req, UploadOutcome::BadPlatformName, {});
  auto name = binary_name(target, job);
  if (!name) co_return std::move(name.error());
  const base::Ptime now = base::now();
  const vardek::exec head{
      .job = {.name = job, .platform = platform, .script = "# This artifact was manually built\n"},
      .uuid = base::uuid_v4(),
      .console = {},
      .start = now,
      .finish = now,
      .result = vardek::Exited{0},
      .data = {},
  };
  // Refused before any byte of the body is read.
  auto checked = co_await http::blocking([&] {
    return model::with_connection(*settings.pool, [&](sqlite::Connection& db) {
      return refusal(db, *user, head, UploadOutcome::InternalError);
    });
  });
  if (!checked) co_return model_error_response(req, checked.error());
  if (*checked) co_return answer(req, **checked, head.uuid);
  if (auto full = co_await http::blocking([&] { return refuse_when_full(settings, req.body.length()); }))
    co_return std::move(*full);

  const std::string path = "bin/" + *name;
  std::unique_ptr<model::Ingest> ingest;
  auto res = co_await receive_binary(settings, req, head, path, ingest);
  if (!res) {
    auto outcome =
        co_await http::blocking([&] { return store(settings, *user, head, *ingest, UploadOutcome::InternalError); });
    res = answer(req, outcome, head.uuid);
  }
  co_await release(ingest);
  co_return std::move(*res);
}

}  // namespace vardek_web
