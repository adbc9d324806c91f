#pragma once
// The routes of signed build statements (model/statement.hpp). A server
// without a signing key answers every one of them 404.
#include <memory>
#include <string>

#include "platform/base/uuid.hpp"
#include "platform/http/http.hpp"
#include "web/settings.hpp"

namespace vardek_web {

// The signing key of configdir, none without one; logs which key signs.
model::Result<std::shared_ptr<const sign::PrivateKey>> signing_key(const std::string& configdir);

// GET /keys: [{"keyid", "algorithm", "public_key" (PEM), "since"}], oldest first.
http::awaitable<http::Response> keys(const ServerSettings& settings, http::Request& req);
// GET /job/:job/build/:build/attestation: the server's envelope as stored.
http::awaitable<http::Response> attestation(const ServerSettings& settings, http::Request& req,
                                            const std::string& job_segment, const base::Uuid& uuid);
// GET /job/:job/build/:build/attestations: every envelope of the build.
http::awaitable<http::Response> attestations(const ServerSettings& settings, http::Request& req,
                                             const std::string& job_segment, const base::Uuid& uuid);
// GET /attestations?sha256=HEX: every envelope naming the digest.
http::awaitable<http::Response> attestations_by_digest(const ServerSettings& settings, http::Request& req,
                                                       const std::string& sha256);
// POST /job/:job/build/:build/attestation: a builder's envelope, from the
// build's uploader; 201, or the refusal's reason as text.
http::awaitable<http::Response> post_attestation(const ServerSettings& settings, http::Request& req,
                                                 const std::string& job_segment, const base::Uuid& uuid);

}  // namespace vardek_web
