/*
 * Builds, signs, stores and checks in-toto statements about builds, each wrapped in a DSSE
 * envelope. payload turns a build's head and outputs into statement JSON; subjects reads the
 * outputs back out of one, and same_outputs compares the two lists. The server's private key lives
 * in the config folder and its public keys under public-keys. Users' public keys live under
 * user-keys/<user>/<keyid>.pem. Each build's folder holds the server's envelope and one envelope
 * per builder key; add_builder_envelope checks owner, key and subjects through judge before
 * storing one, and envelopes returns the server's envelope first, then the builders' envelopes in
 * name order.
 */
#include "model/statement.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "db/vardek_db.hpp"
#include "model/outputs.hpp"
#include "model/read.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/sha256.hpp"
#include "platform/base/text.hpp"
#include "platform/fs/fs.hpp"

namespace model::statement {

using json = nlohmann::ordered_json;

namespace {

// The server's envelope in a build's folder; a builder's envelope is named with the prefix below,
// its key id and ".json".
constexpr std::string_view server_envelope_name = "attestation.json";
constexpr std::string_view builder_prefix = "attestation-";
// Output paths whose digests are also copied into the predicate's "inputs" object under the same
// name.
constexpr std::string_view input_names[] = {"opam-switch", "build-environment", "system-packages"};

// Each result kind becomes a one-member object, e.g. Exited with code 0 gives {"exited":0}; any
// kind other than the three named gives "aborted" with its text.
json result_json(const vardek::execution_result& r) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, vardek::Exited>) return {{"exited", v.code}};
        else if constexpr (std::is_same_v<T, vardek::Signalled>) return {{"signalled", v.signal}};
        else if constexpr (std::is_same_v<T, vardek::Stopped>) return {{"stopped", v.signal}};
        else return {{"aborted", v.text}};
      },
      r);
}

// The raw digest is hex-encoded, so 32 bytes become 64 hex digits.
json sha256_json(std::string_view raw) { return {{"sha256", base::hex_encode(raw)}}; }

// A file operation's error text becomes a Msg error; success passes through.
Result<void> file_failure(const files::Result<void>& r) {
  if (r) return {};
  return message(r.error());
}

// datadir/<job>/<uuid>, the folder of a build's files and envelopes.
fs::path build_dir(const fs::path& datadir, std::string_view job, const base::Uuid& uuid) {
  return datadir / fs::path(job) / base::to_string(uuid);
}

std::string builder_envelope_name(std::string_view keyid) {
  return fmt::format("{}{}.json", builder_prefix, keyid);
}

// "attestation.json" does not match, since its "attestation" is followed by "." rather than "-";
// the server's envelope is therefore looked for by its own name.
bool is_builder_envelope_name(std::string_view name) {
  return name.starts_with(builder_prefix) && name.ends_with(".json");
}

fs::path public_keys_dir(const fs::path& configdir) { return configdir / "public-keys"; }

// A user's folder of keys; the name becomes one path segment.
Result<fs::path> user_keys_dir(const fs::path& configdir, std::string_view username) {
  // Refuses names that would not stay one segment below user-keys, e.g. "a/b" or "..", rather than
  // reaching another folder.
  if (username.empty() || username == "." || username == ".." || username.find('/') != std::string_view::npos ||
      username.find('\0') != std::string_view::npos)
    return message(fmt::format("the user name {} cannot name a folder of keys", base::quoted(username)));
  return configdir / "user-keys" / fs::path(username);
}

// Any read failure becomes FileError with the path; the reason is not kept.
Result<std::string> read_text(const fs::path& path) {
  auto text = files::read_all(path.string());
  if (!text) return std::unexpected(Error{FileError{path.string()}});
  return std::move(*text);
}

// Names in a folder, sorted; none when it does not exist.
Result<std::vector<std::string>> sorted_entries(const fs::path& dir) {
  // exists with an error code reports false on failure too, so a folder that cannot be checked
  // lists as empty.
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::vector<std::string>{};
  auto names = files::list_directory(dir.string());
  if (!names) return message(names.error());
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

}  // namespace

// Subjects list every output in the given order. For an input name that appears more than once,
// the first file's digest is kept. input_id is JSON null when compute_input_id gives none, the
// times carry three fractional digits, and the script is given by the SHA-256 of the job's script
// text.
std::string payload(const vardek::exec& head, std::string_view uploader, const std::vector<representation::file>& outputs) {
  json subject = json::array();
  json inputs = json::object();
  for (const representation::file& f : outputs) {
    subject.push_back({{"name", f.filepath.string()}, {"digest", sha256_json(f.sha256)}});
    for (std::string_view name : input_names)
      if (f.filepath == name && !inputs.contains(name)) inputs[std::string(name)] = sha256_json(f.sha256);
  }
  const std::optional<std::string> input_id = compute_input_id(outputs);
  json predicate{
      {"job", head.job.name},
      {"platform", head.job.platform},
      {"build", base::to_string(head.uuid)},
      {"start", base::to_rfc3339(head.start, std::nullopt, 3)},
      {"finish", base::to_rfc3339(head.finish, std::nullopt, 3)},
      {"result", result_json(head.result)},
      {"uploader", uploader},
      {"input_id", input_id ? json(base::hex_encode(*input_id)) : json(nullptr)},
      {"inputs", std::move(inputs)},
      {"script", sha256_json(base::sha256(head.job.script))},
  };
  json statement{
      {"_type", statement_type},
      {"subject", std::move(subject)},
      {"predicateType", predicate_type},
      {"predicate", std::move(predicate)},
  };
  // ordered_json keeps members in insertion order, so equal inputs dump to equal bytes.
  return statement.dump();
}

// Parsing does not throw: bad JSON yields a discarded value, which is refused here. Each digest
// must decode to exactly 32 bytes, and a subject's size is set to 0 because the statement carries
// none. An empty subject array yields an empty list without error.
Result<std::vector<representation::file>> subjects(std::string_view payload) {
  const nlohmann::json statement = nlohmann::json::parse(payload, nullptr, false);
  if (statement.is_discarded() || !statement.is_object() || statement.value("_type", "") != statement_type)
    return message("the payload is no in-toto statement (v1)");
  auto list = statement.find("subject");
  if (list == statement.end() || !list->is_array()) return message("the statement has no subjects");
  std::vector<representation::file> found;
  for (const auto& s : *list) {
    if (!s.is_object() || !s.contains("name") || !s["name"].is_string() || !s.contains("digest") ||
        !s["digest"].is_object() || !s["digest"].contains("sha256") || !s["digest"]["sha256"].is_string())
      return message("a subject has no name or sha256 digest");
    auto digest = base::hex_decode(s["digest"]["sha256"].get<std::string>());
    if (!digest || digest->size() != 32) return message("a subject's sha256 digest is not 64 hex digits");
    found.push_back(representation::file{s["name"].get<std::string>(), std::move(*digest), 0});
  }
  return found;
}

// Takes copies so that sorting leaves the callers' lists alone. The lists are compared as
// multisets of (path, digest), with sizes ignored. For example, [b:y, a:x] equals [a:x, b:y],
// while a duplicate present on one side only makes them differ.
bool same_outputs(std::vector<representation::file> subjects, std::vector<representation::file> outputs) {
  auto key = [](const representation::file& f) { return std::pair(f.filepath.string(), f.sha256); };
  auto by_key = [&](const representation::file& a, const representation::file& b) { return key(a) < key(b); };
  std::sort(subjects.begin(), subjects.end(), by_key);
  std::sort(outputs.begin(), outputs.end(), by_key);
  return std::equal(subjects.begin(), subjects.end(), outputs.begin(), outputs.end(),
                    [&](const representation::file& a, const representation::file& b) { return key(a) == key(b); });
}

fs::path signing_key_path(const fs::path& configdir) { return configdir / "signing-key.pem"; }

// Without force, an existing key file is refused; if the existence check itself fails, the file
// counts as absent.
Result<PublishedKey> generate_server_key(const fs::path& configdir, bool force, base::Ptime now) {
  const fs::path key_path = signing_key_path(configdir);
  std::error_code ec;
  if (!force && fs::exists(key_path, ec))
    return message(fmt::format("{} exists: --force replaces it (its public key stays published)", key_path.string()));
  auto key = sign::PrivateKey::generate();
  if (!key) return message(key.error());
  auto pem = key->pem();
  if (!pem) return message(pem.error());
  // In UTC to the microsecond, so that keys made in one second still sort.
  PublishedKey published{key->public_key().id(), "ed25519", base::to_rfc3339(now, 0, 6), key->public_key().pem()};
  // The public record written beside the other published keys, named after the key id.
  const json document{{"keyid", published.keyid},
                      {"algorithm", published.algorithm},
                      {"since", published.since},
                      {"public_key", published.public_key}};
  // Published first: a statement signed with the new key always has its
  // public key beside it.
  VK_TRY(file_failure(files::make_directories(public_keys_dir(configdir).string())));
  VK_TRY(file_failure(
      files::replace_file((public_keys_dir(configdir) / (published.keyid + ".json")).string(), document.dump() + "\n")));
  // Mode 0600, which load_signing_key requires; writing the private key last means that a failure
  // before this point leaves any old key in place.
  VK_TRY(file_failure(files::replace_file(key_path.string(), *pem, 0600)));
  return published;
}

// Only .json entries count. A missing member reads as an empty string, and the PEM must then parse
// with its id equal to keyid, or the whole listing fails.
Result<std::vector<PublishedKey>> published_keys(const fs::path& configdir) {
  std::vector<PublishedKey> keys;
  for (const std::string& name : VK_TRY(sorted_entries(public_keys_dir(configdir)))) {
    if (!name.ends_with(".json")) continue;
    const fs::path path = public_keys_dir(configdir) / name;
    const nlohmann::json document = nlohmann::json::parse(VK_TRY(read_text(path)), nullptr, false);
    auto text = [&](const char* member) {
      return document.is_object() && document.contains(member) && document[member].is_string()
                 ? document[member].get<std::string>()
                 : std::string{};
    };
    PublishedKey key{text("keyid"), text("algorithm"), text("since"), text("public_key")};
    auto parsed = sign::PublicKey::from_pem(key.public_key);
    if (!parsed || parsed->id() != key.keyid) return message(fmt::format("{}: not a published key", path.string()));
    keys.push_back(std::move(key));
  }
  // since is UTC RFC 3339 with fixed microsecond digits, so comparing the strings orders the keys
  // by time; keys with equal since values keep their file-name order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.since < b.since; });
  return keys;
}

Result<std::optional<sign::PrivateKey>> load_signing_key(const fs::path& configdir) {
  const fs::path path = signing_key_path(configdir);
  struct stat st {};
  // A missing file means no signing key and is not an error; any other stat failure is reported
  // with its errno text.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return message(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  // Any group or other permission bit refuses the key, e.g. mode 0640 or 0604.
  if ((st.st_mode & 077) != 0)
    return message(fmt::format("{} may be read by others: chmod 600 it", path.string()));
  auto key = sign::PrivateKey::from_pem(VK_TRY(read_text(path)));
  if (!key) return message(fmt::format("{}: {}", path.string(), key.error()));
  return std::optional(std::move(*key));
}

// The PEM is parsed before the folder is made, so a bad key leaves nothing behind. The file is
// named by the key's id, and an existing one is refused rather than replaced. Returns the id.
Result<std::string> add_user_key(const fs::path& configdir, std::string_view username, std::string_view pem) {
  auto key = sign::PublicKey::from_pem(pem);
  if (!key) return message(key.error());
  const fs::path dir = VK_TRY(user_keys_dir(configdir, username));
  VK_TRY(file_failure(files::make_directories(dir.string())));
  const fs::path path = dir / (key->id() + ".pem");
  std::error_code ec;
  if (fs::exists(path, ec)) return message(fmt::format("the key {} is registered already", key->id()));
  VK_TRY(file_failure(files::replace_file(path.string(), key->pem(), 0644)));
  return key->id();
}

// A missing folder gives no keys, and files not ending in .pem are skipped; one unparsable key
// fails the whole list.
Result<std::vector<sign::PublicKey>> user_keys(const fs::path& configdir, std::string_view username) {
  const fs::path dir = VK_TRY(user_keys_dir(configdir, username));
  std::vector<sign::PublicKey> keys;
  for (const std::string& name : VK_TRY(sorted_entries(dir))) {
    if (!name.ends_with(".pem")) continue;
    auto key = sign::PublicKey::from_pem(VK_TRY(read_text(dir / name)));
    if (!key) return message(fmt::format("{}: {}", (dir / name).string(), key.error()));
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<void> remove_user_key(const fs::path& configdir, std::string_view username, std::string_view keyid) {
  const fs::path dir = VK_TRY(user_keys_dir(configdir, username));
  // Matches on each stored key's computed id, so the file removed is the one named after that id;
  // an id matching no key is Msg.
  for (const sign::PublicKey& key : VK_TRY(user_keys(configdir, username)))
    if (key.id() == keyid) return file_failure(files::remove_if_exists((dir / (key.id() + ".pem")).string()));
  return message(fmt::format("{} has no key {}", std::string(username), std::string(keyid)));
}

Result<void> remove_user_keys(const fs::path& configdir, std::string_view username) {
  const fs::path dir = VK_TRY(user_keys_dir(configdir, username));
  std::error_code ec;
  // remove_all on a folder that does not exist removes nothing and sets no error, so a user
  // without keys succeeds.
  fs::remove_all(dir, ec);
  if (ec) return message(fmt::format("cannot remove {}: {}", dir.string(), ec.message()));
  return {};
}

Result<void> write_server_envelope(const fs::path& build_dir, const sign::PrivateKey& key, const vardek::exec& head,
                                   std::string_view uploader, const std::vector<representation::file>& outputs) {
  // The payload is signed under payload_type; the envelope text is written as sign::dsse::sign
  // returns it.
  auto envelope = sign::dsse::sign(key, payload_type, payload(head, uploader, outputs));
  if (!envelope) return message(envelope.error());
  // The staging directory is seen by nobody until it becomes the build's
  // directory, and commit_files syncs its entries: written in place, with
  // no temporary file or sync of the folder.
  const std::string path = (build_dir / server_envelope_name).string();
  VK_TRY(file_failure(files::write_file(path, *envelope)));
  return file_failure(files::sync_path(path));
}

bool has_server_envelope(const fs::path& datadir, std::string_view job, const base::Uuid& uuid) {
  std::error_code ec;
  // An error while checking counts as absent.
  return fs::exists(build_dir(datadir, job, uuid) / server_envelope_name, ec);
}

Result<std::string> server_envelope(const fs::path& datadir, std::string_view job, const base::Uuid& uuid) {
  const fs::path path = build_dir(datadir, job, uuid) / server_envelope_name;
  auto text = files::read_all(path.string());
  if (text) return std::move(*text);
  // Only a read error whose text ends in the ENOENT message becomes NotFound; any other failure is
  // FileError with the path.
  if (text.error().ends_with(std::strerror(ENOENT))) return not_found();
  return std::unexpected(Error{FileError{path.string()}});
}

// Paths are relative to datadir: the server's envelope first when present, then builder envelopes
// sorted by name. An unreadable folder gives an empty list.
std::vector<fs::path> envelope_files(const fs::path& datadir, std::string_view job, const base::Uuid& uuid) {
  const fs::path rel = fs::path(job) / base::to_string(uuid);
  std::vector<fs::path> found;
  auto names = files::list_directory((datadir / rel).string());
  if (!names) return found;
  std::sort(names->begin(), names->end());
  std::error_code ec;
  if (fs::exists(datadir / rel / server_envelope_name, ec)) found.push_back(rel / server_envelope_name);
  for (const std::string& name : *names)
    if (is_builder_envelope_name(name)) found.push_back(rel / name);
  return found;
}

Result<std::vector<std::string>> envelopes(const fs::path& datadir, std::string_view job, const base::Uuid& uuid) {
  std::vector<std::string> texts;
  // Read in that order; the first unreadable file fails the whole call.
  for (const fs::path& rel : envelope_files(datadir, job, uuid)) texts.push_back(VK_TRY(read_text(datadir / rel)));
  return texts;
}

std::string json_array(const std::vector<std::string>& envelopes) {
  std::string out = "[";
  // Joins the texts unchanged as array elements. out.size() > 1 means something follows "[", so a
  // comma goes before every element but the first; {"{a}","{b}"} gives "[{a},{b}]".
  for (const std::string& e : envelopes) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

std::string pp_refusal(Refusal r) {
  switch (r) {
    case Refusal::Malformed:
      return fmt::format("not a DSSE envelope of an in-toto statement (with at most {} signatures)", max_signatures);
    case Refusal::UnknownKey: return "unknown key: no key registered for the user made the signature";
    case Refusal::BadSignature: return "bad signature";
    case Refusal::SubjectMismatch: return "subject mismatch: the subjects are not the build's outputs";
    case Refusal::NotYourBuild: return "not your build: another user uploaded it";
    case Refusal::Exists: return "a statement with this key is stored already";
  }
  // Reached only for a value outside the named cases.
  return "refused";
}

namespace {

// The build's outputs as stored, with its uploader's id.
Result<std::pair<Id<UserTag>, std::vector<representation::file>>> stored_outputs(const base::Uuid& uuid, sqlite::Connection& db) {
  // An unknown build propagates as NotFound; outputs keep the query's row order.
  auto [id, row] = VK_TRY(build(uuid, db));
  std::vector<representation::file> outputs;
  for (auto& [artifact, f] : VK_TRY(db.collect(vardek_db::build_artifact::get_all_by_build, id)))
    outputs.push_back(std::move(f));
  return std::pair(row.user_id, std::move(outputs));
}

// Why the envelope cannot stand for the build: the signing key among
// `keys`, then its subjects against the outputs.
std::optional<Refusal> judge(const sign::dsse::Envelope& envelope, const std::vector<sign::PublicKey>& keys,
                             const std::vector<representation::file>& outputs, const sign::PublicKey** signer) {
  // Keys are tried in order, and the first key that verifies a signature becomes the signer; only
  // then are the subjects checked. If no key verifies, the result is BadSignature when some
  // signature named a registered key's id, and UnknownKey otherwise. signer is set only on the
  // verified path.
  if (envelope.payload_type != payload_type) return Refusal::Malformed;
  bool named = false;
  for (const sign::PublicKey& key : keys) {
    for (const auto& s : envelope.signatures) named = named || s.keyid == key.id();
    if (sign::dsse::signed_by(envelope, key)) {
      *signer = &key;
      auto listed = subjects(envelope.payload);
      if (!listed) return Refusal::Malformed;
      return same_outputs(std::move(*listed), outputs) ? std::nullopt : std::optional(Refusal::SubjectMismatch);
    }
  }
  return named ? Refusal::BadSignature : Refusal::UnknownKey;
}

}  // namespace

Result<std::optional<Refusal>> add_builder_envelope(const fs::path& datadir, const fs::path& configdir,
                                                    std::string_view job, const base::Uuid& uuid,
                                                    std::string_view username, std::string_view envelope,
                                                    sqlite::Connection& db) {
  auto parsed = sign::dsse::parse(envelope);
  // The checks run in this order: a malformed envelope or too many signatures, an unknown user
  // (NotFound), an unknown build (NotFound), another uploader, and then judge. Refusals come back
  // as values, and only database or file failures are errors.
  if (!parsed || parsed->signatures.size() > max_signatures) return Refusal::Malformed;
  auto user = VK_TRY(db.find_opt(vardek_db::user::get_user, std::string(username)));
  if (!user) return not_found();
  auto [owner, outputs] = VK_TRY(stored_outputs(uuid, db));
  if (owner != std::get<0>(*user)) return Refusal::NotYourBuild;
  const auto keys = VK_TRY(user_keys(configdir, username));
  const sign::PublicKey* signer = nullptr;
  if (auto refused = judge(*parsed, keys, outputs, &signer)) return refused;
  const fs::path dir = build_dir(datadir, job, uuid);
  // judge returned none, so signer points at the verifying key in keys, which is still alive.
  const fs::path path = dir / builder_envelope_name(signer->id());
  // Written beside the final name, then renamed without replacing: a second
  // statement with the same key never changes the stored bytes.
  const fs::path part = dir / ("." + builder_envelope_name(signer->id()) + ".part");
  // The .part name starts with a dot and ends in ".part", so it never matches
  // is_builder_envelope_name and stays out of listings.
  VK_TRY(file_failure(files::replace_file(part.string(), envelope)));
  auto renamed = files::rename_noreplace(part.string(), path.string());
  // After a failed rename the part file is dropped. The final name already existing means a
  // statement with this key is stored, which is reported as Exists; any other failure is Msg.
  if (!renamed) {
    (void)files::remove_if_exists(part.string());
    std::error_code ec;
    if (fs::exists(path, ec)) return Refusal::Exists;
    return message(renamed.error());
  }
  // The envelope is in place; a failed sync of the folder only leaves its
  // name to the file system's own schedule.
  (void)files::sync_path(dir.string());
  return std::nullopt;
}

// Every build holding an artifact with this raw digest contributes its envelopes in the query's
// order; one unreadable envelope fails the whole call.
Result<std::vector<std::string>> envelopes_of_digest(const fs::path& datadir, std::string_view sha256,
                                                     sqlite::Connection& db) {
  std::vector<std::string> found;
  for (const auto& [job, uuid] : VK_TRY(db.collect(vardek_db::build::get_job_and_uuid_by_digest, representation::Bytes{std::string(sha256)})))
    for (std::string& text : VK_TRY(envelopes(datadir, job, uuid))) found.push_back(std::move(text));
  return found;
}

// Checks an envelope against given keys and outputs without storing it: a parse error comes back
// as its own text, a refusal as pp_refusal's text, and none means it stands.
std::optional<std::string> check_envelope(std::string_view envelope, const std::vector<sign::PublicKey>& keys,
                                          const std::vector<representation::file>& outputs) {
  auto parsed = sign::dsse::parse(envelope);
  if (!parsed) return parsed.error();
  const sign::PublicKey* signer = nullptr;
  if (auto refused = judge(*parsed, keys, outputs, &signer)) return pp_refusal(*refused);
  return std::nullopt;
}

}  // namespace model::statement
