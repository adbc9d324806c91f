/*
 * Provides the HTTP handlers for the signing key's public keys and for the signed statement
 * envelopes of builds. Every handler except signing_key first checks settings.signing_key and
 * answers 404 without one. Each runs its database or file work through http::blocking, keeping it
 * off the socket threads, and turns the model result into a response with or_model_error. Build
 * routes go through of_build, which decodes the job segment and confirms that the build belongs to
 * that job before anything is read or stored.
 */
#include "web/statements.hpp"

#include <fmt/format.h>

#include "model/read.hpp"
#include "model/statement.hpp"
#include "url/pct.hpp"
#include "web/basic_auth.hpp"
#include "web/responses.hpp"

namespace vardek_web {

namespace st = model::statement;

namespace {

constexpr std::string_view json_type = "application/json";

// The body is already serialised JSON text and is answered as-is with status 200.
http::Response json_text(std::string body) { return http::text_response(200, std::move(body), std::string(json_type)); }

// The envelopes of a build of the job named by the URL segment.
template <typename F>
auto of_build(const ServerSettings& settings, const std::string& job_segment, const base::Uuid& uuid, F&& f) {
  // The segment arrives percent-encoded and is decoded before it names a job.
  const std::string job = url::pct::decode(job_segment, false);
  return model::with_connection(*settings.pool, [&](sqlite::Connection& db) -> decltype(f(job, db)) {
    // The lambda returns f's result type, so this check's error returns early in that same type. A
    // build's envelopes are only reached under the job it belongs to.
    VK_TRY(model::check_build_of_job(job, uuid, db));
    return f(job, db);
  });
}

// The answer of a GET of a build's envelopes: the body `read` gives for
// the job, as JSON.
template <typename Read>
http::awaitable<http::Response> build_envelopes(const ServerSettings& settings, http::Request& req,
                                                const std::string& job_segment, const base::Uuid& uuid, Read read) {
  // Checked before any database work, so a server without a key answers 404 whether or not the
  // build exists.
  if (!settings.signing_key) co_return not_found(req);
  auto found = co_await http::blocking(
      [&] { return of_build(settings, job_segment, uuid, [&](const std::string& job, sqlite::Connection&) { return read(job); }); });
  co_return or_model_error(req, found, [](const std::string& body) { return json_text(body); });
}

// Malformed input gives 400, an existing envelope 409, and a mismatched subject 422. The
// unknown-key, bad-signature and not-your-build refusals all fall through to 403.
int refusal_status(st::Refusal r) {
  switch (r) {
    case st::Refusal::Malformed: return 400;
    case st::Refusal::Exists: return 409;
    case st::Refusal::SubjectMismatch: return 422;
    case st::Refusal::UnknownKey:
    case st::Refusal::BadSignature:
    case st::Refusal::NotYourBuild: break;
  }
  return 403;
}

}  // namespace

model::Result<std::shared_ptr<const sign::PrivateKey>> signing_key(const std::string& configdir) {
  auto key = VK_TRY(st::load_signing_key(configdir));
  // A missing key is not an error. The handlers here treat a null settings.signing_key as having
  // no statements and answer 404.
  if (!key) {
    logging::info(log_source(), "No signing key in {}: builds are stored without signed statements", configdir);
    return nullptr;
  }
  logging::info(log_source(), "Signing build statements with key {}", key->public_key().id());
  return std::make_shared<const sign::PrivateKey>(std::move(*key));
}

http::awaitable<http::Response> keys(const ServerSettings& settings, http::Request& req) {
  if (!settings.signing_key) co_return not_found(req);
  auto found = co_await http::blocking([&] { return st::published_keys(settings.configdir); });
  // ordered_json keeps insertion order, so each object lists keyid, algorithm, public_key and
  // since in that order.
  co_return or_model_error(req, found, [](const std::vector<st::PublishedKey>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& k : list)
      out.push_back(
          {{"keyid", k.keyid}, {"algorithm", k.algorithm}, {"public_key", k.public_key}, {"since", k.since}});
    return json_response(out);
  });
}

http::awaitable<http::Response> attestation(const ServerSettings& settings, http::Request& req,
                                            const std::string& job_segment, const base::Uuid& uuid) {
  // Named: g++ 12 mishandles lambdas written inside a co_await expression.
  const auto read = [&](const std::string& job) { return st::server_envelope(settings.datadir, job, uuid); };
  co_return co_await build_envelopes(settings, req, job_segment, uuid, read);
}

http::awaitable<http::Response> attestations(const ServerSettings& settings, http::Request& req,
                                             const std::string& job_segment, const base::Uuid& uuid) {
  const auto read = [&](const std::string& job) -> model::Result<std::string> {
    // VK_TRY returns the listing's error from the lambda, which is why the lambda declares its
    // Result return type.
    return st::json_array(VK_TRY(st::envelopes(settings.datadir, job, uuid)));
  };
  co_return co_await build_envelopes(settings, req, job_segment, uuid, read);
}

http::awaitable<http::Response> attestations_by_digest(const ServerSettings& settings, http::Request& req,
                                                       const std::string& sha256) {
  if (!settings.signing_key) co_return not_found(req);
  // Checked before the blocking pool is used, so a malformed digest costs no database connection.
  if (sha256.size() != 32) co_return bad_request("sha256 is not 64 hex digits");
  auto found = co_await http::blocking([&] {
    return model::with_connection(*settings.pool, [&](sqlite::Connection& db) {
      return st::envelopes_of_digest(settings.datadir, sha256, db);
    });
  });
  co_return or_model_error(req, found, [](const auto& list) { return json_text(st::json_array(list)); });
}

http::awaitable<http::Response> post_attestation(const ServerSettings& settings, http::Request& req,
                                                 const std::string& job_segment, const base::Uuid& uuid) {
  if (!settings.signing_key) co_return not_found(req);
  // An unauthenticated client is answered before its body is read.
  auto user = authenticated(req);
  if (!user) co_return std::move(user.error());
  // The whole body is held in memory, bounded by max_envelope_size. Exceeding the bound gives 413;
  // any other read failure gives 400.
  auto body = co_await req.body.read_all(st::max_envelope_size);
  if (!body)
    co_return body.error() == http::BodyError::TooLarge ? http::text_response(413, "Payload too large\n")
                                                        : bad_request("the body could not be read");
  auto outcome = co_await http::blocking([&] {
    return of_build(settings, job_segment, uuid, [&](const std::string& job, sqlite::Connection& db) {
      // Runs inside of_build, so the job check and the store share one connection.
      return st::add_builder_envelope(settings.datadir, settings.configdir, job, uuid, user->info.username, *body, db);
    });
  });
  co_return or_model_error(req, outcome, [&](const std::optional<st::Refusal>& refused) {
    // No refusal means the envelope was stored, answered 201 with an empty body.
    if (!refused) {
      logging::info(log_source(), "Stored a builder's statement of build {} from {}", base::to_string(uuid),
                    user->info.username);
      return http::text_response(201, "");
    }
    const std::string reason = st::pp_refusal(*refused);
    logging::info(log_source(), "Refused a statement of build {} from {}: {}", base::to_string(uuid),
                  user->info.username, reason);
    // The refusal's text goes both to the log and, after "Refused: ", to the client, with the
    // status that refusal_status picks.
    return http::text_response(refusal_status(*refused), "Refused: " + reason + "\n");
  });
}

}  // namespace vardek_web
