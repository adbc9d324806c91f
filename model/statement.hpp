#pragma once
// Signed build statements: an in-toto Statement (v1) about one build, in a
// DSSE envelope signed with Ed25519. The server signs one for every build
// it stores, at upload, and keeps the envelope's bytes; builders may add
// their own, signed with a key registered for their user.
//
// Files:
//   <configdir>/signing-key.pem                the server's private key (0600)
//   <configdir>/public-keys/<keyid>.json       every key the server signed with
//                                              (kept after rotation, so that old
//                                              statements still verify)
//   <configdir>/user-keys/<user>/<keyid>.pem   the public keys of a user's builders
//   <datadir>/<job>/<uuid>/attestation.json    the server's envelope
//   <datadir>/<job>/<uuid>/attestation-<keyid>.json   a builder's envelope
// The envelopes live in the build's directory, so they come and go with it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/representation.hpp"
#include "model/error.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"
#include "platform/sign/dsse.hpp"
#include "platform/sign/ed25519.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "records/vardek.hpp"

namespace model::statement {

namespace fs = std::filesystem;

inline constexpr std::string_view payload_type = "application/vnd.in-toto+json";
inline constexpr std::string_view statement_type = "https://in-toto.io/Statement/v1";
// What the predicate of our statements holds (statement_payload).
inline constexpr std::string_view predicate_type = "urn:vardek:predicate:build:v1";
// Bounds on an envelope a builder posts: its bytes, and its signatures,
// each of which is tried against every key of the user.
inline constexpr std::size_t max_envelope_size = 4u << 20;
inline constexpr std::size_t max_signatures = 8;

// The statement about one build, as JSON text: every output stored as an
// artifact is a subject (its path and sha256); the predicate holds the job,
// platform, build UUID, start, finish, result, uploader, input id and the
// digests of the three input descriptions and of the script.
std::string payload(const vardek::exec& head, std::string_view uploader,
                    const std::vector<representation::file>& outputs);
// The subjects of a statement as files (path and raw digest, no size), in
// its order; Msg when the text is no statement of ours.
Result<std::vector<representation::file>> subjects(std::string_view payload);
// Whether the subjects are the outputs, in any order.
bool same_outputs(std::vector<representation::file> subjects, std::vector<representation::file> outputs);

// The server's key.

struct PublishedKey {
  std::string keyid;
  std::string algorithm;  // "ed25519"
  std::string since;      // RFC 3339, when it was made
  std::string public_key; // PEM
};
fs::path signing_key_path(const fs::path& configdir);
// Makes a new key pair: the private key replaces signing-key.pem (only with
// `force` when one exists), the public one joins the published keys.
Result<PublishedKey> generate_server_key(const fs::path& configdir, bool force, base::Ptime now);
// The published keys, oldest first; none without the folder.
Result<std::vector<PublishedKey>> published_keys(const fs::path& configdir);
// The signing key, none when the file is absent. A key that others may read
// is refused, so that it is noticed.
Result<std::optional<sign::PrivateKey>> load_signing_key(const fs::path& configdir);

// Builders' keys.

// Registers the PEM public key for the user; gives its id. Refuses a key
// that is not Ed25519 and one registered already.
Result<std::string> add_user_key(const fs::path& configdir, std::string_view username, std::string_view pem);
Result<std::vector<sign::PublicKey>> user_keys(const fs::path& configdir, std::string_view username);
Result<void> remove_user_key(const fs::path& configdir, std::string_view username, std::string_view keyid);
// Every key of the user, when the user goes: a later user of the same name
// must not inherit them.
Result<void> remove_user_keys(const fs::path& configdir, std::string_view username);

// Envelopes of stored builds.

// Signs the build's statement and writes the envelope into the build's
// staging directory, synced to the disk.
Result<void> write_server_envelope(const fs::path& build_dir, const sign::PrivateKey& key, const vardek::exec& head,
                                   std::string_view uploader, const std::vector<representation::file>& outputs);
bool has_server_envelope(const fs::path& datadir, std::string_view job, const base::Uuid& uuid);
// The server's envelope of the build, NotFound without one.
Result<std::string> server_envelope(const fs::path& datadir, std::string_view job, const base::Uuid& uuid);
// Every envelope of the build: the server's first, then the builders' by key id.
Result<std::vector<std::string>> envelopes(const fs::path& datadir, std::string_view job, const base::Uuid& uuid);
// The envelope files of a build, relative to the data directory.
std::vector<fs::path> envelope_files(const fs::path& datadir, std::string_view job, const base::Uuid& uuid);
// A JSON array of envelopes, their bytes as stored.
std::string json_array(const std::vector<std::string>& envelopes);

// Why a builder's envelope was refused.
enum class Refusal { Malformed, UnknownKey, BadSignature, SubjectMismatch, NotYourBuild, Exists };
std::string pp_refusal(Refusal r);

// Checks a builder's envelope for the build (uuid of `job`) posted by
// `username` and stores it beside the server's. A refusal stores nothing.
Result<std::optional<Refusal>> add_builder_envelope(const fs::path& datadir, const fs::path& configdir,
                                                    std::string_view job, const base::Uuid& uuid,
                                                    std::string_view username, std::string_view envelope,
                                                    sqlite::Connection& db);

// Every envelope whose statement names the digest (raw bytes) among its
// subjects, builds in the database's order.
Result<std::vector<std::string>> envelopes_of_digest(const fs::path& datadir, std::string_view sha256,
                                                     sqlite::Connection& db);

// What is wrong with a stored envelope of a build with these outputs, signed
// by one of `keys`; none when it verifies.
std::optional<std::string> check_envelope(std::string_view envelope, const std::vector<sign::PublicKey>& keys,
                                          const std::vector<representation::file>& outputs);

}  // namespace model::statement
