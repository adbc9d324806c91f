// Signed build statements of a real server: signed at upload and served
// as stored, found by a file's digest, absent without a key; builders'
// statements accepted or refused; vardek-db's key commands, retention and
// verify-data-dir over them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model/outputs.hpp"
#include "model/statement.hpp"
#include "platform/base/base64.hpp"
#include "platform/sign/dsse.hpp"
#include "tests/e2e/db_store.hpp"

namespace {

using db_store::logged;
using db_store::record;
using db_store::Store;
namespace st = model::statement;
namespace fs = std::filesystem;

// Checks signed in-toto statements in DSSE envelopes end to end. A db_store Store runs a real
// server over a data directory: Store(true) is used wherever the server is expected to sign and
// publish /keys, and Store() where it is not. Records are uploaded to it, and the server's
// statements are read back over HTTP. Builder statements, signed with keys registered through
// vardek-db user-key-add, are posted, and the files stored beside each build are inspected. The
// helpers build envelopes the way vardek-upload does and tamper with them by one bit or by
// repeating a signature. The last tests drive vardek-db's key commands, verify-data-dir and the
// retention commands over the same files.
const std::string alice_auth = "Basic YWxpY2U6c2VjcmV0";  // alice:secret
// Only usable once a test has added bob with password secret through vardek-db user-add, as the
// builder test does.
const std::string bob_auth = "Basic Ym9iOnNlY3JldA==";     // bob:secret

// The job name is part of a build's path, so the same UUID under another job must not reach the
// build.
std::string build_path(const vardek::exec& e) { return "/job/" + e.job.name + "/build/" + base::to_string(e.uuid); }

// json asks for a page's JSON form through the Accept header; otherwise the HTML form is served.
harness::Response get(const Store& store, const std::string& target, bool json = false) {
  harness::RequestOptions opts;
  if (json) opts.headers.emplace_back("Accept", "application/json");
  return store.server().get(target, opts);
}

harness::Response post(const Store& store, const std::string& target, const std::string& auth, std::string body) {
  return store.server().get(target, {.method = "POST", .headers = {{"Authorization", auth}}, .body = std::move(body)});
}

// The builder's envelope of the build's outputs, as vardek-upload makes it.
std::string builder_envelope(const sign::PrivateKey& key, const vardek::exec& e, const std::string& uploader) {
  // The payload comes from the record's staged outputs, so an envelope made for one build carries
  // subjects that another build does not match; signing is expected to succeed here.
  return *sign::dsse::sign(key, st::payload_type, st::payload(e, uploader, model::stage(e.data)));
}

// The envelope with one bit of its first signature flipped.
std::string with_flipped_signature(const std::string& envelope) {
  auto parsed = nlohmann::json::parse(envelope);
  // The signature is decoded to raw bytes before the flip, so the envelope stays valid base64 and
  // JSON and only verification fails.
  std::string sig = *base::base64_decode(parsed["signatures"][0]["sig"].get<std::string>());
  // XOR with 1 flips the lowest bit of the first byte, e.g. 0x40 becomes 0x41.
  sig[0] ^= 1;
  parsed["signatures"][0]["sig"] = base::base64_encode(sig);
  return parsed.dump();
}

// The envelope with its first signature given `n` times.
std::string with_signatures(const std::string& envelope, std::size_t n) {
  auto parsed = nlohmann::json::parse(envelope);
  // A JSON array of n copies of the first signature; with n = st::max_signatures + 1 the envelope
  // is otherwise well formed and only the count is refused.
  parsed["signatures"] = nlohmann::json(std::vector<nlohmann::json>(n, parsed["signatures"][0]));
  return parsed.dump();
}

// The stored envelope files of a build, and anything else its directory holds beside the build's own files.
std::vector<std::string> statement_files(const Store& store, const vardek::exec& e) {
  std::vector<std::string> names;
  // Lists the build's directory in the data directory without console.txt and script.txt, so a
  // build with no statements gives an empty list and one with only the server's gives
  // attestation.json.
  for (const auto& entry : fs::directory_iterator(store.dir.data + "/" + Store::dir_of(e))) {
    const std::string name = entry.path().filename().string();
    if (name != "console.txt" && name != "script.txt") names.push_back(name);
  }
  // Sorted so the comparison does not depend on directory order; attestation-<keyid>.json sorts
  // before attestation.json because '-' comes before '.'.
  std::sort(names.begin(), names.end());
  return names;
}

// A key registered for a user through vardek-db user-key-add.
sign::PrivateKey registered_key(const Store& store, const std::string& user) {
  auto key = *sign::PrivateKey::generate();
  // The file is named from the user and the first 8 characters of the key's id, so two keys of one
  // user land in different files.
  const std::string file = store.dir.root / (user + "-" + key.public_key().id().substr(0, 8) + ".pub");
  harness::write_file(file, key.public_key().pem());
  auto added = store.tool({"user-key-add", "--configdir", store.dir.config, user, file});
  EXPECT_EQ(added.status, 0) << added.err;
  // user-key-add prints the id of the key it stored, followed by a newline.
  EXPECT_EQ(added.out, key.public_key().id() + "\n");
  return key;
}

TEST(ServerStatements, SignedAtUploadServedAsStoredAcrossRestartsAndLinked) {
  Store store(true);
  // Four outputs beside the binary; the statement below is expected to name the binary as bin/web
  // and the three others, leaving README.md out.
  const auto e = record("web", 0, 5, "web-1", {{"README.md", "# Web\n"}, {"opam-switch", "switch"},
                                               {"build-environment", "env"}, {"system-packages", "pkgs"}});
  store.upload(e);
  const auto first = get(store, build_path(e) + "/attestation");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");

  // The statement speaks of this build: every stored output, README.md left out as the store leaves it.
  const auto envelope = *sign::dsse::parse(first.body);
  EXPECT_EQ(envelope.payload_type, "application/vnd.in-toto+json");
  const auto statement = nlohmann::json::parse(envelope.payload);
  EXPECT_EQ(statement["_type"], "https://in-toto.io/Statement/v1");
  std::set<std::string> names;
  for (const auto& s : statement["subject"]) names.insert(s["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"bin/web", "opam-switch", "build-environment", "system-packages"}));
  const auto& predicate = statement["predicate"];
  EXPECT_EQ(predicate["job"], "web");
  EXPECT_EQ(predicate["build"], base::to_string(e.uuid));
  EXPECT_EQ(predicate["uploader"], "alice");
  EXPECT_EQ(predicate["result"], nlohmann::json({{"exited", 0}}));
  EXPECT_EQ(predicate["script"]["sha256"], base::hex_encode(base::sha256(e.job.script)));
  EXPECT_EQ(predicate["inputs"]["opam-switch"]["sha256"], base::hex_encode(base::sha256("switch")));
  // input_id is recomputed here from the same staged outputs that the signed payload is built
  // from.
  EXPECT_EQ(predicate["input_id"], base::hex_encode(*model::compute_input_id(model::stage(e.data))));

  // Signed by the key /keys publishes.
  const auto keys = nlohmann::json::parse(get(store, "/keys").body);
  ASSERT_EQ(keys.size(), 1u);
  const auto key = *sign::PublicKey::from_pem(keys[0]["public_key"].get<std::string>());
  EXPECT_EQ(keys[0]["keyid"], key.id());
  EXPECT_EQ(envelope.signatures.at(0).keyid, key.id());
  // Verification uses only the public key read from /keys, so it checks that the published key and
  // the stored envelope agree.
  EXPECT_TRUE(sign::dsse::signed_by(envelope, key));

  // Found by the digest of any of its files.
  const auto by_digest = get(store, "/attestations?sha256=" + base::hex_encode(base::sha256("env")));
  // The digest lookup returns a JSON array holding the stored envelope's exact bytes; a digest no
  // file has gives an empty array, and a hex string of the wrong length gives 400.
  EXPECT_EQ(by_digest.body, "[" + first.body + "]");
  EXPECT_EQ(get(store, "/attestations?sha256=" + std::string(64, '0')).body, "[]");
  EXPECT_EQ(get(store, "/attestations?sha256=00").status, 400);
  EXPECT_EQ(get(store, build_path(e) + "/attestations").body, "[" + first.body + "]");

  // Linked from the page and the JSON.
  EXPECT_NE(get(store, build_path(e)).body.find(build_path(e) + "/attestation\""), std::string::npos);
  const auto json = nlohmann::json::parse(get(store, build_path(e), true).body);
  EXPECT_EQ(json["attestation"], build_path(e) + "/attestation");
  EXPECT_EQ(json["attestations"], build_path(e) + "/attestations");

  // The same bytes again, and after a restart.
  EXPECT_EQ(get(store, build_path(e) + "/attestation").body, first.body);
  // Identical bytes after the restart show that the envelope is read back as stored, not signed
  // again for each request.
  store.restart();
  EXPECT_EQ(get(store, build_path(e) + "/attestation").body, first.body);
  // Another job's path does not reach the build.
  EXPECT_EQ(get(store, "/job/other/build/" + base::to_string(e.uuid) + "/attestation").status, 404);
}

TEST(ServerStatements, WithoutAKeyNothingIsSignedLinkedOrServed) {
  Store store;
  const auto e = record("web", 0, 5, "web-1");
  store.upload(e);
  for (const std::string& target : {build_path(e) + "/attestation", build_path(e) + "/attestations",
                                    std::string("/keys"), "/attestations?sha256=" + base::hex_encode(base::sha256("web-1"))})
    EXPECT_EQ(get(store, target).status, 404) << target;
  // Without a server key the builder's POST route answers 404 as well.
  EXPECT_EQ(post(store, build_path(e) + "/attestation", alice_auth, "{}").status, 404);
  EXPECT_EQ(get(store, build_path(e)).body.find("/attestation"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(get(store, build_path(e), true).body).contains("attestation"));
  // An empty list means that no envelope file of any kind was written for the build.
  EXPECT_EQ(statement_files(store, e), std::vector<std::string>{});
}

TEST(BuilderStatements, AcceptedFromTheUploaderWithARegisteredKeyOverTheBuildsOutputsOnly) {
  Store store(true);
  // bob is unrestricted and gets his own registered key, so the refusals below can tell another
  // user's key from an unregistered one; --scrypt-n 1024 keeps hashing the password cheap.
  ASSERT_EQ(store.tool({"user-add", "--scrypt-n", "1024", "--unrestricted", "bob"}, {.input = "secret\n"}).status, 0);
  const auto alice_key = registered_key(store, "alice");
  const auto bob_key = registered_key(store, "bob");
  const auto stray_key = *sign::PrivateKey::generate();
  // notes.txt is an output of mine alone, so its digest later finds exactly mine's two statements.
  const auto mine = record("web", 0, 5, "web-1", {{"notes.txt", "mine"}});
  const auto other = record("web", 10, 15, "web-2");
  store.upload(mine);
  store.upload(other);
  const auto bobs = record("web", 20, 25, "web-3");
  // bobs is uploaded with bob's credentials, so its uploader is bob, and alice's statement over it
  // is refused as not her build.
  ASSERT_EQ(store.server()
                .get("/upload", {.method = "POST", .headers = {{"Authorization", bob_auth}}, .body = vardek::encode_exec(bobs)})
                .status,
            201);

  struct Case {
    std::string what;
    const vardek::exec& build;
    std::string envelope;
    int status;
    std::string reason;
  };
  // Each refusal is posted with alice's credentials; the flipped and too-many cases start from an
  // envelope that would otherwise be accepted, so only the one defect can cause the refusal.
  const std::vector<Case> refused = {
      {"a key nobody registered", mine, builder_envelope(stray_key, mine, "alice"), 403, "unknown key"},
      {"another user's key", mine, builder_envelope(bob_key, mine, "alice"), 403, "unknown key"},
      {"a signature that does not verify", mine, with_flipped_signature(builder_envelope(alice_key, mine, "alice")), 403,
       "bad signature"},
      {"the subjects of another build", mine, builder_envelope(alice_key, other, "alice"), 422, "subject mismatch"},
      {"another user's build", bobs, builder_envelope(alice_key, bobs, "alice"), 403, "not your build"},
      {"no envelope", mine, "{\"payload\": 1}", 400, "not a DSSE envelope"},
      {"too many signatures", mine, with_signatures(builder_envelope(alice_key, mine, "alice"), st::max_signatures + 1),
       400, "at most 8 signatures"},
  };
  for (const Case& c : refused) {
    const auto r = post(store, build_path(c.build) + "/attestation", alice_auth, c.envelope);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << ": " << r.body;
    // After each refusal the build's directory still holds only the server's attestation.json.
    EXPECT_EQ(statement_files(store, c.build), std::vector<std::string>{"attestation.json"}) << c.what;
  }
  // bob, with his own registered key, still cannot add a statement to alice's build.
  EXPECT_EQ(post(store, build_path(mine) + "/attestation", bob_auth, builder_envelope(bob_key, mine, "bob")).status,
            403);

  const std::string accepted = builder_envelope(alice_key, mine, "alice");
  ASSERT_EQ(post(store, build_path(mine) + "/attestation", alice_auth, accepted).status, 201);
  const std::string server = get(store, build_path(mine) + "/attestation").body;
  // The list holds the server's envelope first, then the builder's exactly as it was posted.
  EXPECT_EQ(get(store, build_path(mine) + "/attestations").body, "[" + server + "," + accepted + "]");
  EXPECT_EQ(get(store, "/attestations?sha256=" + base::hex_encode(base::sha256("mine"))).body,
            "[" + server + "," + accepted + "]");
  // Stored once: a second one with the key changes nothing.
  EXPECT_EQ(post(store, build_path(mine) + "/attestation", alice_auth, builder_envelope(alice_key, mine, "alice")).status,
            409);
  EXPECT_EQ(statement_files(store, mine),
            (std::vector<std::string>{"attestation-" + alice_key.public_key().id() + ".json", "attestation.json"}));
  // Bounded before it is read.
  EXPECT_EQ(post(store, build_path(mine) + "/attestation", alice_auth, std::string(st::max_envelope_size + 1, ' ')).status,
            413);
}

// vardek-upload signs the outputs it uploaded and sends the statement after
// the build; a refused statement is exit 1 with the server's reason, the
// build staying stored.
TEST(BuilderStatements, VardekUploadSignsWhatItUploaded) {
  Store store(true);
  const auto alice_key = registered_key(store, "alice");
  const auto stray_key = *sign::PrivateKey::generate();
  harness::TempDir work;
  const std::string script = "mkdir -p output/bin && echo built > output/bin/app && echo doc > output/README.md";
  // The same build is run twice: signed first with alice's registered key, then with a key the
  // server does not know.
  for (const auto* key : {&alice_key, &stray_key}) {
    const std::string key_file = work / "key.pem";
    harness::write_file(key_file, *key->pem());
    const auto r = harness::run(
        {harness::binary("vardek-upload"), "run", "--url", "http://127.0.0.1:" + std::to_string(store.server().port()),
         "--user", "alice", "--job", "app", "--output", work / "output", "--retries", "0", "--signing-key", key_file,
         "--", "sh", "-c", "cd " + work.path() + " && " + script},
        {.env = {{"VARDEK_PASSWORD", "secret"}}});
    // The newest row of the build table is the build this run uploaded; it exists in both cases,
    // since a refused statement leaves the build stored.
    const auto uuids = store.texts("SELECT uuid FROM build ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(uuids.size(), 1u) << r.err;
    const std::string attestations = get(store, "/job/app/build/" + uuids[0] + "/attestations").body;
    // Two statements, the server's and the one vardek-upload sent, when the key is registered;
    // only the server's when it is refused.
    if (key == &alice_key) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(nlohmann::json::parse(attestations).size(), 2u);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("unknown key"), std::string::npos) << r.err;
      EXPECT_EQ(nlohmann::json::parse(attestations).size(), 1u);
    }
  }
}

TEST(StatementKeys, GeneratedPrivateRefusedOverAndRotatedWithOldKeysPublished) {
  harness::DataDir dir;
  // Each call adds --configdir and --datadir after the command's own arguments.
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), harness::binary("vardek-db"));
    args.insert(args.end(), {"--configdir", dir.config, "--datadir", dir.data});
    return harness::run(args);
  };
  const auto first = tool({"key-generate"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string key_file = dir.config + "/signing-key.pem";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The permission bits must be exactly 0600, read and write for the owner; the server refuses a
  // key file that others can read, as the end of this test shows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The output must not contain PRIVATE, so the private key is not printed; its first 64
  // characters are matched in key-list below.
  EXPECT_EQ(first.out.find("PRIVATE"), std::string::npos);
  const std::string before = harness::read_file(key_file);

  // A second key-generate without --force exits 1, names --force in its message and leaves the key
  // file byte for byte as it was.
  const auto again = tool({"key-generate"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  EXPECT_EQ(harness::read_file(key_file), before);

  const auto rotated = tool({"key-generate", "--force"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const auto listed = tool({"key-list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // key-list still shows the rotated-out key, tab-separated from its algorithm ed25519, beside the
  // new one, which comes last and is marked signing.
  EXPECT_NE(listed.out.find(first.out.substr(0, 64) + "\ted25519\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(rotated.out.substr(0, 64) + "\ted25519\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(rotated.out.substr(0, 64) + "\ted25519\t"), std::string::npos) << listed.out;
  EXPECT_TRUE(listed.out.ends_with("\tsigning\n")) << listed.out;

  // A key others may read is refused by the server at start.
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  // No --port is given; the server is expected to stop at start over the 0644 key file, with exit
  // 1 and a message naming chmod 600.
  const auto served = harness::run({harness::binary("vardek-web"), "--datadir", dir.data, "--configdir", dir.config});
  EXPECT_EQ(served.status, 1);
  EXPECT_NE(served.err.find("chmod 600"), std::string::npos) << served.err;
}

TEST(StatementKeys, UserKeysAreListedRemovedAndGoWithTheirUser) {
  Store store;
  store.stop();
  ASSERT_EQ(store.tool({"user-add", "--scrypt-n", "1024", "carol"}, {.input = "pw\n"}).status, 0);
  auto keys = [&](std::vector<std::string> args) {
    // The config directory options go right after the command name, before its positional
    // arguments.
    args.insert(args.begin() + 1, {"--configdir", store.dir.config});
    return store.tool(args);
  };
  const auto first = registered_key(store, "carol");
  const auto second = registered_key(store, "carol");
  auto listed = keys({"user-key-list", "carol"}).out;
  EXPECT_NE(listed.find(first.public_key().id() + "\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find(second.public_key().id() + "\n"), std::string::npos) << listed;
  EXPECT_EQ(keys({"user-key-add", "carol", store.dir.root / ("carol-" + first.public_key().id().substr(0, 8) + ".pub")})
                .status,
            1);
  // A key for a user that does not exist is refused with exactly this message.
  EXPECT_EQ(keys({"user-key-add", "nobody", store.dir.root / ("carol-" + first.public_key().id().substr(0, 8) + ".pub")})
                .err,
            "Error: no user \"nobody\"\n");
  ASSERT_EQ(keys({"user-key-remove", "carol", first.public_key().id()}).status, 0);
  EXPECT_EQ(keys({"user-key-list", "carol"}).out, second.public_key().id() + "\n");
  EXPECT_EQ(keys({"user-key-remove", "carol", first.public_key().id()}).status, 1);
  ASSERT_EQ(keys({"user-remove", "carol"}).status, 0);
  // Removing the user also removes carol's user-keys directory under the config directory.
  EXPECT_FALSE(fs::exists(store.dir.config + "/user-keys/carol"));
}

TEST(StatementRetention, VerifiedByVerifyDataDirAndRemovedWithTheirBuilds) {
  Store store(true);
  const auto alice_key = registered_key(store, "alice");
  const auto w1 = record("web", 0, 5, "web-1");
  const auto w2 = record("web", 10, 15, "web-2");
  const auto o1 = record("other", 20, 25, "other-1");
  for (const auto* e : {&w1, &w2, &o1}) store.upload(*e);
  // Only w1 gets a builder statement, so retention later has two statement files to remove with
  // it.
  ASSERT_EQ(post(store, build_path(w1) + "/attestation", alice_auth, builder_envelope(alice_key, w1, "alice")).status,
            201);
  store.stop();
  // verify-data-dir runs with the server stopped and reports problems as logged ERROR lines on
  // stdout and a count on stderr.
  auto verify = [&] { return store.tool({"verify-data-dir", "--configdir", store.dir.config}); };
  const auto clean = verify();
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(logged(clean.out, "WARNING"), std::vector<std::string>{}) << clean.out;

  // A flipped byte, and subjects that no longer match the rows.
  const std::string server_file = store.dir.data + "/" + Store::dir_of(w2) + "/attestation.json";
  const std::string kept = harness::read_file(server_file);
  harness::write_file(server_file, with_flipped_signature(kept));
  // One SQL template renames o1's artifact: with bin/renamed, its stored statement's subjects no
  // longer match the rows, and with bin/other the data directory verifies again.
  const std::string renamed = "UPDATE build_artifact SET filepath = '{}' WHERE build = (SELECT id FROM build WHERE uuid = '" +
                              base::to_string(o1.uuid) + "')";
  store.sql(fmt::format(fmt::runtime(renamed), "bin/renamed"));
  const auto broken = verify();
  EXPECT_EQ(broken.status, 1);
  // Two problems are reported in one run: a bad signature in w2's file and a subject mismatch in
  // o1's.
  EXPECT_EQ(broken.err, "Error: 2 problem(s) found\n");
  EXPECT_EQ(logged(broken.out, "ERROR"),
            (std::vector<std::string>{
                "statement " + Store::dir_of(w2) + "/attestation.json does not verify: " + st::pp_refusal(st::Refusal::BadSignature),
                "statement " + Store::dir_of(o1) + "/attestation.json does not verify: " + st::pp_refusal(st::Refusal::SubjectMismatch)}))
      << broken.out;
  // Both damages are undone, and the data directory verifies again.
  harness::write_file(server_file, kept);
  store.sql(fmt::format(fmt::runtime(renamed), "bin/other"));
  EXPECT_EQ(verify().status, 0);

  // w1, with the builder's statement beside the server's, goes with vacuum; w2 with its job.
  ASSERT_EQ(store.tool({"vacuum", "except-latest", "1", "--job", "web"}).status, 0);
  EXPECT_FALSE(store.exists(Store::dir_of(w1)));
  EXPECT_TRUE(store.exists(Store::dir_of(w2) + "/attestation.json"));
  ASSERT_EQ(store.tool({"job-remove", "web"}).status, 0);
  EXPECT_FALSE(store.exists(Store::dir_of(w2)));
  // o1 belongs to another job, so neither command touches it, and the data directory still
  // verifies.
  EXPECT_TRUE(store.exists(Store::dir_of(o1) + "/attestation.json"));
  EXPECT_EQ(verify().status, 0);
}

}  // namespace
