// Uploads through the real server over loopback: credentials, the two
// endpoints, the stored rows and files, hooks, refusals and body bounds.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "auth/vardek_web_auth.hpp"
#include "db/vardek_db.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"
#include "records/asn.hpp"
#include "tests/e2e/db_store.hpp"
#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using representation::Id;
using representation::JobTag;
using representation::UserTag;

using db_store::sha256;

using db_store::must;

// Bytes that differ from one offset to the next.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  // Each byte is (7·i + i/251) mod 256, so the 256-byte cycle of 7·i shifts by one every 251 bytes
  // and long runs never repeat exactly. For example, i = 1 gives 7, i = 37 gives 259 mod 256 = 3,
  // and i = 251 gives (1757 + 1) mod 256 = 222.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// Builds an HTTP Basic header value by base64-encoding the whole "user:password" string. Callers
// that test malformed headers build the value by hand instead.
std::string basic(std::string_view credentials) { return "Basic " + base::base64_encode(credentials); }

// Body of every 401 answer, whether it comes from bad credentials or from an access list.
const std::string kUnauthorized = "Unauthorized!\n";
const std::string kTextPlain = "text/plain; charset=utf-8";

// Row counts read straight from the server's database through the fixture's own connection, so a
// test sees what was committed.
const sqlite::Find<std::int64_t> count_builds{"SELECT count(*) FROM build"};
const sqlite::Find<std::int64_t> count_jobs{"SELECT count(*) FROM job"};
const sqlite::Find<std::int64_t> count_artifacts{"SELECT count(*) FROM build_artifact"};
// Ordered by artifact id, so the list comes back in insertion order. The tests use that order to
// check that the main binary comes first and the rest follow in upload order.
const sqlite::Collect<representation::file, base::Uuid> artifacts_of{
    "SELECT a.filepath, a.sha256, a.size FROM build_artifact a JOIN build b ON b.id = a.build"
    " WHERE b.uuid = ? ORDER BY a.id"};
// Ordered by id, so back() of the result is the most recently stored build.
const sqlite::Collect<std::tuple<representation::Id<representation::BuildTag>, representation::build>> all_builds{
    "SELECT id, " + representation::build_columns() + " FROM build ORDER BY id"};
// Yields nullopt when the job has no value for that tag, or when the job does not exist.
const sqlite::FindOpt<std::string, std::string, std::string> tag_value{
    "SELECT jt.value FROM job_tag jt JOIN job j ON j.id = jt.job JOIN tag t ON t.id = jt.tag"
    " WHERE j.name = ? AND t.tag = ?"};

// Declaration order matters: dir must exist before db opens the database inside it, and alice is
// inserted through db before SetUp starts the server. The server therefore starts with alice
// already in the user table.
struct UploadServer : ::testing::Test {
  harness::DataDir dir;
  std::unique_ptr<sqlite::Connection> db = must(sqlite::Connection::open(dir.data + "/vardek.sqlite3", false));
  // Every test can authenticate as alice with "secret", which is also the default credential of
  // upload and post.
  Id<UserTag> alice = add_user("alice", "secret", false);
  std::unique_ptr<harness::Server> server;

  // Debug logging is on so that tests can find the [DEBUG] lines, such as "No Authorization
  // header" and "Authenticated as", in server->output().
  void SetUp() override { server = std::make_unique<harness::Server>(dir, std::vector<std::string>{"-l", "*:debug"}); }

  Id<UserTag> add_user(const std::string& name, const std::string& password, bool restricted) {
    // The fixture's users are hashed with scrypt_params(1024); the timing test adds its own user
    // with the default parameters instead. value() throws if hashing produced nothing.
    auto info = vardek_web_auth::hash(vardek_web_auth::scrypt_params(1024), name, password, restricted);
    must(db->exec(vardek_db::user::add, info.value()));
    // Read on the same connection right after the insert, so it returns the new user's id.
    return must(db->find(representation::last_insert_rowid<UserTag>));
  }

  Id<JobTag> add_job(const std::string& name) {
    must(db->exec(vardek_db::job::try_add, name));
    // The id is read back by name rather than taken from the insert; value() throws if no job of
    // that name exists afterwards.
    return must(db->find_opt(vardek_db::job::get_id_by_name, name)).value();
  }

  // Every call draws a fresh uuid_v4, so two records of one job are two distinct builds. The
  // start's date and time are what the hook test expects in its --build-time argument.
  static vardek::exec record(std::string job, std::vector<vardek::output_file> data) {
    return vardek::exec{
        .job = {.name = std::move(job), .platform = "debian-12", .script = "#!/bin/sh\necho hi\n"},
        .uuid = base::uuid_v4(),
        .console = {},
        .start = *base::of_date_time({2024, 3, 5, 6, 7, 8}, 250'000'000'000),
        .finish = *base::of_date_time({2024, 3, 5, 6, 9, 0}),
        .result = vardek::Exited{0},
        .data = std::move(data),
    };
  }

  // Sends the record in its encoded form to the record endpoint, as alice unless other credentials
  // are given.
  harness::Response upload(const vardek::exec& e, std::string auth = basic("alice:secret")) const {
    return post("/upload", vardek::encode_exec(e), std::move(auth));
  }

  harness::Response post(const std::string& target, std::string body, std::string auth = basic("alice:secret")) const {
    harness::RequestOptions opts{.method = "POST", .headers = {}, .body = std::move(body)};
    // An empty auth string sends no Authorization header at all; the "no header" credential case
    // relies on this through value_or("").
    if (!auth.empty()) opts.headers.emplace_back("Authorization", std::move(auth));
    return server->get(target, opts);
  }

  // Runs one of the count(*) queries above; must unwraps the result.
  std::int64_t count(const sqlite::Find<std::int64_t>& request) const { return must(db->find(request)); }

  std::optional<representation::build> build(const base::Uuid& uuid) const {
    auto found = must(db->find_opt(vardek_db::build::get_by_uuid, uuid));
    if (!found) return std::nullopt;
    // Drops the id from the (id, build) tuple and keeps only the row.
    return std::get<1>(*found);
  }

  std::vector<std::string> artifact_paths(const base::Uuid& uuid) const {
    std::vector<std::string> out;
    // Paths come in artifacts_of order, that is, in the order the artifacts were inserted.
    for (const auto& f : must(db->collect(artifacts_of, uuid))) out.push_back(f.filepath.string());
    return out;
  }

  // Paths are made relative to the data directory, so they compare directly with store_path
  // values. A store directory that was never created yields an empty set.
  std::set<std::string> store_files() const {
    std::set<std::string> out;
    if (fs::exists(dir.data + "/_artifacts"))
      for (const auto& e : fs::recursive_directory_iterator(dir.data + "/_artifacts"))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir.data).string());
    return out;
  }

  bool staging_is_empty() const {
    const std::string staging = dir.data + "/_staging";
    // An absent staging directory counts as empty, since nothing may have been staged yet.
    return !fs::exists(staging) || fs::is_empty(staging);
  }

  // Content-addressed layout: a file lives under its hex SHA-256, inside a subdirectory named by
  // the first two hex digits. A digest whose hex begins "ab" lands at "_artifacts/ab/ab…". Two
  // uploads of equal contents therefore share one file.
  static std::string store_path(std::string_view contents) {
    std::string hex = base::hex_encode(sha256(contents));
    return "_artifacts/" + hex.substr(0, 2) + "/" + hex;
  }
};

// A credential failure is a full challenge: 401 with a Basic realm. The access-list refusal
// further down also answers 401 but sends no www-authenticate header, so it cannot use this
// helper.
void expect_challenge(const harness::Response& r, const std::string& what) {
  EXPECT_EQ(r.status, 401) << what;
  EXPECT_EQ(r.header("content-type"), kTextPlain) << what;
  EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"vardek-web\"") << what;
  EXPECT_EQ(r.body, kUnauthorized) << what;
}

TEST_F(UploadServer, EveryCredentialProblemIsAChallengeAndNoSecretIsLogged) {
  struct Case {
    std::string what;
    std::optional<std::string> header;
    std::string logged;
  };
  // The byte counts in the expected log lines are the lengths of the whole header value. "Bearer "
  // plus 8 characters is 15. "Basic " plus 11 characters is 17, and those 11 characters are the
  // base64 length the decoder rejects. "Basic " plus a 16-character encoding is 22, and 23 with
  // the extra space. The bare "Basic" is 5 bytes with an empty scheme.
  const std::vector<Case> cases = {
      {"no header", std::nullopt, "[DEBUG] [vardek-web] No Authorization header"},
      {"bearer", "Bearer c2VjcmV0", "[INFO] [vardek-web] Bad Authorization header: scheme \"Bearer\", 15 bytes"},
      {"bad base64", "Basic c2VjcmV0!!!",
       "Invalid user / pasword encoding in scheme \"Basic\", 17 bytes: \"invalid base64 length 11\""},
      {"no colon", basic("alicesecret"), "Invalid user / pasword encoding in scheme \"Basic\", 22 bytes\n"},
      {"unknown user", basic("mallory:secret"), "[INFO] [vardek-web] Login attempt for nonexistent user \"mallory\""},
      {"wrong password", basic("alice:secreT"), "[INFO] [vardek-web] Invalid password for \"alice\""},
      {"two spaces", "Basic  " + base::base64_encode("alice:secret"),
       "Bad Authorization header: scheme \"Basic\", 23 bytes"},
      {"lower-case scheme", "basic " + base::base64_encode("alice:secret"), "scheme \"basic\", 22 bytes"},
      {"scheme alone", "Basic", "Bad Authorization header: scheme \"\", 5 bytes"},
  };
  // A well-formed record, so only the credentials can decide the answer.
  const std::string body = vardek::encode_exec(record("job", {{"bin/x", "x"}}));
  for (const auto& c : cases) {
    // value_or("") turns the "no header" case into a request without any Authorization header.
    expect_challenge(post("/upload", body, c.header.value_or("")), c.what);
    // A binary upload asks for the same credentials.
    expect_challenge(post("/job/job/platform/p/upload", "x", c.header.value_or("")), c.what);
  }
  // A refused request must create neither a build nor a job row.
  EXPECT_EQ(count(count_builds), 0);
  EXPECT_EQ(count(count_jobs), 0);
  const std::string out = server->output();
  // Each case has to leave its own reason in the log.
  for (const auto& c : cases) EXPECT_NE(out.find(c.logged), std::string::npos) << c.what << "\n" << out;
  // The passwords and the base64 forms of the headers sent must not appear anywhere in the
  // server's output.
  const std::vector<std::string> secrets = {"c2VjcmV0", "secret", "secreT", base::base64_encode("alicesecret"),
                                            base::base64_encode("mallory:secret")};
  for (const auto& secret : secrets) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  // Pages stay reachable with wrong credentials.
  EXPECT_EQ(server->get("/robots.txt", {.method = "GET", .headers = {{"Authorization", basic("alice:x")}}}).status,
            200);
}

// The time of one request, in milliseconds.
template <typename F>
double millis(F&& request) {
  // steady_clock is used because it cannot jump while a request is measured.
  const auto start = std::chrono::steady_clock::now();
  request();
  // Converts the elapsed time to fractional milliseconds.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A wrong password runs scrypt; an unknown user must cost as much, or the
// answer's time tells which names exist. Each side's fastest round is
// compared: other tests running beside this one only ever add time.
TEST_F(UploadServer, UnknownUsersCostWhatWrongPasswordsCost) {
  // Dave is hashed with the default scrypt parameters, unlike the fixture's users. A wrong
  // password for him therefore costs a full verification, and the unknown user "nobody" is
  // measured against that cost.
  auto info = vardek_web_auth::hash(vardek_web_auth::scrypt_params(), "dave", "right", false);
  must(db->exec(vardek_db::user::add, info.value()));
  const std::string body = vardek::encode_exec(record("job", {}));
  std::vector<double> unknown, wrong;
  // The two kinds of request alternate within each round, so any background load falls on both
  // series alike.
  for (int round = 0; round < 9; ++round) {
    unknown.push_back(millis([&] { expect_challenge(post("/upload", body, basic("nobody:right")), "unknown"); }));
    wrong.push_back(millis([&] { expect_challenge(post("/upload", body, basic("dave:wrong")), "wrong"); }));
  }
  // The minimum of each series is the least disturbed measurement of that side.
  const double u = std::ranges::min(unknown), w = std::ranges::min(wrong);
  // Each side must stay within a factor of two of the other. For example, 40 ms against 30 ms
  // passes, while 70 ms against 30 ms fails the first check.
  EXPECT_LT(u, 2 * w) << u << " ms against " << w << " ms";
  EXPECT_LT(w, 2 * u) << u << " ms against " << w << " ms";
}

// Only the upload routes look at credentials: elsewhere they cost nothing
// and are never logged.
TEST_F(UploadServer, PagesNeverVerifyCredentials) {
  const std::string body = vardek::encode_exec(record("job", {}));
  std::vector<double> page, login;
  // Both series alternate within each round, as in the timing test above.
  for (int round = 0; round < 5; ++round) {
    page.push_back(millis([&] {
      // The page request carries Basic credentials for an unknown user; if pages checked them,
      // they would cost as much as the upload does.
      auto r = server->get("/robots.txt", {.method = "GET", .headers = {{"Authorization", basic("nobody:x")}}, .body = {}});
      EXPECT_EQ(r.status, 200);
    }));
    login.push_back(millis([&] { expect_challenge(post("/upload", body, basic("nobody:x")), "unknown"); }));
  }
  // The fastest page must take less than half the fastest refused upload, which shows that no
  // password verification ran for the page.
  EXPECT_LT(2 * std::ranges::min(page), std::ranges::min(login));
  const std::string out = server->output();
  std::size_t logged = 0;
  // Searching again from at + 1 counts every occurrence without finding the same one twice.
  for (auto at = out.find("nonexistent user"); at != std::string::npos; at = out.find("nonexistent user", at + 1))
    ++logged;
  // Five rounds give five refused uploads, so any extra line would have to come from the page
  // requests.
  EXPECT_EQ(logged, 5u) << out;  // the uploads' lines only
  // Every request here carries a well-formed Basic header, so neither message may appear at all.
  for (const std::string_view line : {"No Authorization header", "Bad Authorization header"})
    EXPECT_EQ(out.find(line), std::string::npos) << out;
}

TEST_F(UploadServer, FailedLoginsAreLimitedPerAddress) {
  const std::string body = vardek::encode_exec(record("job", {}));
  // Twenty refused attempts from loopback, as many as it takes for the server to start limiting
  // this address.
  for (int attempt = 0; attempt < 20; ++attempt) expect_challenge(post("/upload", body, basic("alice:guess")), "guess");
  // The right password too waits now, and costs no verification.
  for (const std::string_view credentials : {"alice:guess", "alice:secret"}) {
    auto r = post("/job/job/platform/p/upload", "x", basic(credentials));
    EXPECT_EQ(r.status, 429) << credentials;
    // std::stoi throws if Retry-After is missing or not a number, which fails the test. The wait
    // must lie between 1 and 60 seconds.
    const int wait = std::stoi(r.header("retry-after"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);
  }
  // The limit applies to uploads only; pages are still served.
  EXPECT_EQ(server->get("/robots.txt").status, 200);
  const std::string out = server->output();
  EXPECT_NE(out.find("[WARNING] [vardek-web] Too many failed logins from 127.0.0.1"), std::string::npos) << out;
  // The guessed password must never reach the log, not even in the warning about too many failed
  // logins.
  EXPECT_EQ(out.find("guess"), std::string::npos);
  EXPECT_EQ(count(count_builds), 0);
}

TEST_F(UploadServer, PasswordsMayHoldColons) {
  add_user("carol", "pa:ss:word", false);
  // The header is split at its first colon: "carol:pa:ss:word" yields the user "carol" and the
  // password "pa:ss:word".
  auto r = upload(record("job", {}), basic("carol:pa:ss:word"));
  EXPECT_EQ(r.status, 201) << r.body;
  // A stored build is answered 201 with an empty body.
  EXPECT_EQ(r.body, "");
  EXPECT_NE(server->output().find("[DEBUG] [vardek-web] Authenticated as \"carol\""), std::string::npos);
}

TEST_F(UploadServer, AccessListsBindRestrictedUsers) {
  // Rita is restricted, and the access list grants her only the job "granted"; "other" exists but
  // is not granted, and "unknown" does not exist.
  const auto rita = add_user("rita", "pw", true);
  must(db->exec(vardek_db::access_list::add, rita, add_job("granted")));
  add_job("other");
  struct Case {
    std::string user;
    std::string job;
    int status;
  };
  const std::vector<Case> cases = {
      {"rita:pw", "granted", 201},
      {"rita:pw", "other", 401},
      {"rita:pw", "unknown", 401},
      {"alice:secret", "fresh", 201},
  };
  for (const auto& c : cases) {
    // Each case runs on both endpoints, the record endpoint and the binary endpoint.
    for (bool binary : {false, true}) {
      auto r = binary ? post("/job/" + c.job + "/platform/p/upload", "bytes", basic(c.user))
                      : upload(record(c.job, {}), basic(c.user));
      const std::string what = c.user + " " + c.job + (binary ? " binary" : "");
      EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
      // A refusal by access list answers like a failed login but sends no challenge header, since
      // the credentials themselves were good.
      if (c.status == 401) {
        EXPECT_EQ(r.body, kUnauthorized) << what;
        EXPECT_EQ(r.header("content-type"), kTextPlain) << what;
        EXPECT_EQ(r.header("www-authenticate"), "") << what;
        // The answer says no more than for a wrong password; the log says why.
        EXPECT_NE(server->output().find("Refusing an upload from \"rita\" to job \"" + c.job +
                                        "\": the user is restricted and has no access to the job"),
                  std::string::npos)
            << what;
      }
    }
  }
  // Four builds: "granted" and "fresh", each stored once per endpoint.
  EXPECT_EQ(count(count_builds), 4);
  // A refused upload must not create the job it names.
  EXPECT_FALSE(must(db->find_opt(vardek_db::job::get_id_by_name, std::string("unknown"))));
}

// With -v the server says where it listens and logs every build it stores;
// without, neither.
TEST_F(UploadServer, TheAddressAndEachStoredBuildAreLoggedWithVerbose) {
  for (bool verbose : {true, false}) {
    // The fixture's server is replaced, once with -v and once without, against the same data
    // directory.
    server = std::make_unique<harness::Server>(dir, verbose ? std::vector<std::string>{"-v"}
                                                            : std::vector<std::string>{});
    // The address is logged before the first connection is served.
    ASSERT_EQ(server->get("/").status, 200);
    const auto e = record("job", {{"bin/x.hvt", "binary"}});
    ASSERT_EQ(upload(e).status, 201);
    const std::string out = server->output();
    const std::string listening =
        "[INFO] [vardek-web] Listening on http://127.0.0.1:" + std::to_string(server->port()) + "/";
    const std::string stored = "[INFO] [vardek-web] Stored build job(" + base::to_string(e.uuid) +
                               ") on \"debian-12\", uploaded by \"alice\"";
    // Each of the two lines must be present exactly when -v was given.
    EXPECT_EQ(out.find(listening) != std::string::npos, verbose) << out;
    EXPECT_EQ(out.find(stored) != std::string::npos, verbose) << out;
  }
}

TEST_F(UploadServer, SecondUploadOfAUuidConflicts) {
  auto e = record("job", {{"bin/x.hvt", "binary"}});
  // The first upload of a UUID answers 201, with no body and no content-type.
  auto first = upload(e);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(first.header("content-type"), "");
  // Sending the same record again, with the same UUID, answers 409 with a plain-text body naming
  // that UUID, and logs the same message at INFO.
  auto second = upload(e);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.header("content-type"), kTextPlain);
  EXPECT_EQ(second.body, "Build with same uuid exists: " + base::to_string(e.uuid) + "\n");
  EXPECT_EQ(count(count_builds), 1);
  EXPECT_NE(server->output().find("[INFO] [vardek-web] Build with same uuid exists: " + base::to_string(e.uuid)),
            std::string::npos);
}

TEST_F(UploadServer, BodiesThatAreNoRecordAreInternalErrors) {
  // Each body is paired with a fragment of its log line. There is a body that is not DER at all, a
  // valid record followed by one trailing NUL byte, and an empty body.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"not DER at all", "Bad vardek ASN.1: "},
      {vardek::encode_exec(record("job", {})) + std::string(1, '\0'), "Bad vardek ASN.1: trailing bytes"},
      {"", "Bad vardek ASN.1: "},
  };
  for (const auto& [body, logged] : bodies) {
    auto r = post("/upload", body);
    // The client sees only a generic 500; the reason appears only in the log.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("content-type"), kTextPlain);
    EXPECT_EQ(r.body, "Internal server error\n");
    EXPECT_NE(server->output().find(logged), std::string::npos) << logged;
  }
  // The warning names the authenticated uploader, here alice.
  EXPECT_NE(server->output().find("[WARNING] [vardek-web] Received bad vardek ASN.1 from \"alice\""),
            std::string::npos);
  EXPECT_EQ(count(count_builds), 0);
}

// A switch export whose single root is a unikernel with metrics.
const std::string kOpamSwitch = R"(opam-version: "2.0"
roots: ["hello.1.0"]
installed: ["hello.1.0" "metrics-influx.0.4.1"]
package "hello" {
  opam-version: "2.0"
  version: "1.0"
  synopsis: "Says hello"
  description: "A unikernel that greets."
  x-mirage-opam-lock-location: "hello.opam.locked"
}
)";

TEST_F(UploadServer, StoresRowsFilesAndTags) {
  // The list mixes the three inputs that form the input id, two READMEs, two *.build-hashes files,
  // one binary under bin/, and two files with equal contents.
  const std::vector<vardek::output_file> data = {
      {"opam-switch", kOpamSwitch},
      {"build-environment", "PATH=/usr/bin\n"},
      {"system-packages", "libc 2.36\n"},
      {"docs/README.md", "# Docs\n"},
      {"README.md", "# Hello\n"},
      {"notes.build-hashes", "skipped"},
      {".build-hashes", "kept"},
      {"bin/hello.hvt", "\x7f" "ELF hello"},
      {"share/a.txt", "same"},
      {"share/b.txt", "same"},
  };
  auto e = record("hello", data);
  e.console = {{1'500'000'000, "a"}, {0, "b"}};
  auto r = upload(e);
  ASSERT_EQ(r.status, 201) << r.body;

  const std::string uuid = base::to_string(e.uuid);
  auto row = build(e.uuid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->start, e.start);
  EXPECT_EQ(row->finish, e.finish);
  EXPECT_EQ(row->result, e.result);
  EXPECT_EQ(row->platform, "debian-12");
  EXPECT_EQ(row->console, "hello/" + uuid + "/console.txt");
  EXPECT_EQ(row->script, "hello/" + uuid + "/script.txt");
  EXPECT_EQ(row->user_id, alice);
  // The input id is the SHA-256 of the three input digests concatenated in this order:
  // opam-switch, build-environment, system-packages.
  EXPECT_EQ(row->input_id, sha256(sha256(kOpamSwitch) + sha256("PATH=/usr/bin\n") + sha256("libc 2.36\n")));
  ASSERT_TRUE(row->main_binary);
  // The main binary's artifact row holds its path, its digest and its size. The size is 10: one
  // byte 0x7f plus the 9 bytes of "ELF hello".
  EXPECT_EQ(must(db->find(vardek_db::build_artifact::get, *row->main_binary)),
            (representation::file{"bin/hello.hvt", sha256("\x7f" "ELF hello"), 10}));

  // The main binary first, then the rest in upload order; README and
  // *.build-hashes files are not artifacts.
  EXPECT_EQ(artifact_paths(e.uuid),
            (std::vector<std::string>{"bin/hello.hvt", "opam-switch", "build-environment", "system-packages",
                                      ".build-hashes", "share/a.txt", "share/b.txt"}));
  // One store file per distinct content. "same" appears twice in the upload but is stored once,
  // and the excluded READMEs and the skipped hashes file have no store file.
  std::set<std::string> expected_store;
  for (std::string_view c : {std::string_view(kOpamSwitch), std::string_view("PATH=/usr/bin\n"),
                             std::string_view("libc 2.36\n"), std::string_view("kept"),
                             std::string_view("\x7f" "ELF hello"), std::string_view("same")}) {
    expected_store.insert(store_path(c));
    // Each store file holds exactly the uploaded bytes.
    EXPECT_EQ(harness::read_file(dir.data + "/" + store_path(c)), c);
  }
  // No other file exists in the store.
  EXPECT_EQ(store_files(), expected_store);

  // Console and script are written as plain files in the build's own directory, not in the store.
  EXPECT_EQ(harness::read_file(dir.data + "/hello/" + uuid + "/console.txt"), "0.000s:b\n1.500s:a\n");
  EXPECT_EQ(harness::read_file(dir.data + "/hello/" + uuid + "/script.txt"), "#!/bin/sh\necho hi\n");
  // The build directory holds exactly two entries, so no artifact is copied into it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.data + "/hello/" + uuid), fs::directory_iterator{}), 2);
  // The staging directory of this UUID is gone once the build is stored.
  EXPECT_FALSE(fs::exists(dir.data + "/_staging/" + uuid));

  const std::vector<std::pair<std::string, std::string>> tags = {
      {"readme.md", "# Hello\n"},
      {"section", "Unikernels (with metrics reported to Influx)"},
      {"synopsis", "Says hello"},
      {"description", "A unikernel that greets."},
  };
  // The readme.md tag takes the top-level README.md, not docs/README.md. Synopsis and description
  // come from the package in kOpamSwitch, and section is the value the server derives from that
  // switch.
  for (const auto& [tag, value] : tags)
    EXPECT_EQ(must(db->find_opt(tag_value, std::string("hello"), tag)), value) << tag;

  // Content already in the store is neither rewritten nor moved; the README
  // tag is replaced, here by the only README the upload has.
  struct stat before {};
  // The existing store file for "same" is recorded so that it can be compared after the second
  // upload.
  ASSERT_EQ(::stat((dir.data + "/" + store_path("same")).c_str(), &before), 0);
  // This upload brings "same" again under a new path, "c.txt", and its only README is
  // docs/README.md.
  auto again = record("hello", {{"docs/README.md", "# Docs only\n"}, {"c.txt", "same"}, {"bin/new.hvt", "new"}});
  ASSERT_EQ(upload(again).status, 201);
  struct stat after {};
  ASSERT_EQ(::stat((dir.data + "/" + store_path("same")).c_str(), &after), 0);
  // The same inode and the same modification time down to the nanosecond show that the stored file
  // was neither rewritten nor replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Only the new content "new" joins the store.
  expected_store.insert(store_path("new"));
  EXPECT_EQ(store_files(), expected_store);
  // The single binary under bin/ is listed first, as the main binary.
  EXPECT_EQ(artifact_paths(again.uuid), (std::vector<std::string>{"bin/new.hvt", "c.txt"}));
  // Without the three input files no input id is computed.
  EXPECT_FALSE(build(again.uuid)->input_id);
  // With no top-level README, the nested one now sets readme.md. The section tag keeps the value
  // from the first upload, since this upload has no opam-switch.
  EXPECT_EQ(must(db->find_opt(tag_value, std::string("hello"), std::string("readme.md"))), "# Docs only\n");
  EXPECT_EQ(must(db->find_opt(tag_value, std::string("hello"), std::string("section"))),
            "Unikernels (with metrics reported to Influx)");
}

TEST_F(UploadServer, SeveralBinariesMakeNoMainBinaryAndStartNoHook) {
  fs::create_directories(dir.config + "/upload-hooks");
  harness::write_file(dir.config + "/upload-hooks/notify.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir.config + "/upload-hooks/notify.sh", fs::perms(0755));
  // Two files lie under bin/, one of them nested, so there is no single main binary. README.md is
  // dropped from the artifacts as usual.
  auto several = record("multi", {{"bin/a", "a"}, {"README.md", "r"}, {"bin/sub/b", "b"}, {"lib/c", "c"}});
  // No file under bin/ at all.
  auto none = record("multi", {{"lib/c", "c"}});
  ASSERT_EQ(upload(several).status, 201);
  ASSERT_EQ(upload(none).status, 201);
  EXPECT_FALSE(build(several.uuid)->main_binary);
  EXPECT_FALSE(build(none.uuid)->main_binary);
  // Artifacts keep upload order when there is no main binary to put first.
  EXPECT_EQ(artifact_paths(several.uuid), (std::vector<std::string>{"bin/a", "bin/sub/b", "lib/c"}));
  const std::string out = server->output();
  EXPECT_EQ(out.find("executing hooks"), std::string::npos);
  // The warning lists the binaries joined by commas, in upload order.
  EXPECT_NE(out.find("[WARNING] [vardek-web.model] Multiple binaries for build " + base::to_string(several.uuid) +
                     ": bin/a,bin/sub/b\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[DEBUG] [vardek-web.model] Zero binaries for build " + base::to_string(none.uuid)),
            std::string::npos);
}

TEST_F(UploadServer, AFailedStoreLeavesNothingBehind) {
  // A file where the job's directory must go: the last steps of the
  // transaction fail after the new contents were moved into the store.
  harness::write_file(dir.data + "/blocked", "not a directory");
  // Two files, so that more than one content has been moved into the store when the transaction
  // fails.
  auto e = record("blocked", {{"bin/x.hvt", "blocked binary"}, {"notes", "n"}});
  auto r = upload(e);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal server error\n");
  // The failed transaction leaves no build, job or artifact row.
  EXPECT_EQ(count(count_builds), 0);
  EXPECT_EQ(count(count_jobs), 0);
  EXPECT_EQ(count(count_artifacts), 0);
  // The contents moved into the store for this upload are removed again.
  EXPECT_TRUE(store_files().empty()) << "no orphan in the store";
  EXPECT_TRUE(staging_is_empty());
  // The failure is logged at WARNING as a database error.
  EXPECT_NE(server->output().find("[WARNING] [vardek-web] Database error: error "), std::string::npos);
}

TEST_F(UploadServer, ADirectoryLeftWithoutItsRowIsReplaced) {
  // What an upload killed between moving its files and its commit leaves.
  auto e = record("left", {{"bin/x.hvt", "binary"}, {"notes", "n"}});
  // The build's final directory is created by hand, holding a stale console, before any upload of
  // this UUID.
  const std::string build_dir = dir.data + "/left/" + base::to_string(e.uuid);
  fs::create_directories(build_dir);
  harness::write_file(build_dir + "/console.txt", "stale");
  EXPECT_EQ(upload(e).status, 201);
  // The stale console is replaced by the record's console, which is empty.
  EXPECT_EQ(harness::read_file(build_dir + "/console.txt"), "");
  EXPECT_EQ(artifact_paths(e.uuid), (std::vector<std::string>{"bin/x.hvt", "notes"}));
}

TEST_F(UploadServer, SimultaneousUploadsOfOneUuidStoreItOnce) {
  // 2 << 20 is 2 MiB, large enough for the six requests to overlap while they are being received.
  auto e = record("job", {{"bin/x.hvt", patterned(2 << 20)}, {"notes", "n"}});
  std::vector<std::thread> clients;
  std::vector<int> statuses(6);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    clients.emplace_back([&, i] { statuses[i] = upload(e).status; });
  for (auto& t : clients) t.join();
  // Sorting removes the dependence on which request finished first: exactly one 201 and five 409.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 409, 409, 409, 409, 409}));
  EXPECT_EQ(artifact_paths(e.uuid), (std::vector<std::string>{"bin/x.hvt", "notes"}));
  // Only the two contents of the record are in the store, and staging holds no leftover from the
  // losing requests.
  EXPECT_EQ(store_files(), (std::set<std::string>{store_path(patterned(2 << 20)), store_path("n")}));
  EXPECT_TRUE(staging_is_empty());
}

TEST_F(UploadServer, LeftoverStagingDirectoryFailsOnceAndIsRemoved) {
  auto e = record("job", {{"bin/x", "x"}});
  // A staging directory for this UUID already exists before the upload.
  const std::string staging = dir.data + "/_staging/" + base::to_string(e.uuid);
  fs::create_directories(staging);
  harness::write_file(staging + "/console.txt", "stale");
  auto r = upload(e);
  EXPECT_EQ(r.status, 500);
  // The collision fails that upload with 500 and a logged database error.
  EXPECT_NE(server->output().find("Database error: error build directory already exists"), std::string::npos);
  // The failure also removes the leftover directory, so the retry below succeeds with 201.
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(upload(e).status, 201);
}

std::string wait_for_file(const std::string& path) {
  // A generous deadline: the hook runs in the background, on a loaded machine.
  for (int i = 0; i < 600 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A missing file yields "(no file)", which never equals an expected list of arguments.
  return fs::exists(path) ? harness::read_file(path) : std::string("(no file)");
}

TEST_F(UploadServer, HooksReceiveTheBuildAsQuotedArguments) {
  const std::string out = dir.root / "hook-out";
  const std::string hooks = dir.config + "/upload-hooks";
  fs::create_directories(out);
  // A directory named like a hook, which must not be run.
  fs::create_directories(hooks + "/x.sh");
  // Each hook writes its arguments, one per line, to a file named after itself.
  const std::string script =
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + "'/\"$(basename \"$0\")\".tmp && mv '" + out +
      "'/\"$(basename \"$0\")\".tmp '" + out + "'/\"$(basename \"$0\")\"\n";
  // notify.sh has mode 0755, notify has the same mode but lacks the .sh suffix, and owner.sh has
  // mode 0744. Only notify.sh produces output below.
  for (auto [name, mode] : {std::pair{"notify.sh", 0755}, std::pair{"notify", 0755}, std::pair{"owner.sh", 0744}}) {
    harness::write_file(hooks + "/" + name, script);
    fs::permissions(hooks + "/" + name, fs::perms(mode));
  }

  // The job name holds a single quote and a space, so each argument must reach the hook intact.
  const std::string job = "o'neil job";
  auto e = record(job, {{"bin/x.hvt", "hooked"}, {"README.md", "r"}});
  ASSERT_EQ(upload(e).status, 201);
  const std::string hex = base::hex_encode(sha256("hooked"));
  // The hook's arguments in order: named options first, with the store path of the main binary
  // last.
  const std::vector<std::string> expected = {
      "--build-time=20240305060708",
      "--sha256=" + hex,
      "--job=" + job,
      "--uuid=" + base::to_string(e.uuid),
      "--platform=debian-12",
      "--cache-dir=" + dir.data + "/_cache",
      "--data-dir=" + dir.data,
      "--main-binary-filepath=bin/x.hvt",
      dir.data + "/_artifacts/" + hex.substr(0, 2) + "/" + hex,
  };
  std::string lines;
  for (const auto& a : expected) lines += a + "\n";
  EXPECT_EQ(wait_for_file(out + "/notify.sh"), lines);

  // A second upload's hook has run by the time its file appears; hooks that
  // do not qualify have had all that time to show up.
  fs::remove(out + "/notify.sh");
  ASSERT_EQ(upload(record(job, {{"bin/x.hvt", "hooked again"}})).status, 201);
  EXPECT_NE(wait_for_file(out + "/notify.sh"), "(no file)");
  // By the time notify.sh has written its file, the other hooks, had they run, would have had the
  // same time to write theirs.
  EXPECT_FALSE(fs::exists(out + "/notify"));
  EXPECT_FALSE(fs::exists(out + "/owner.sh"));
  EXPECT_FALSE(fs::exists(out + "/x.sh"));
}

TEST_F(UploadServer, BinaryNames) {
  struct Case {
    std::string query;
    int status;
    std::string stored;  // for 201: the path stored; for 400: the name and its problem, as logged
  };
  // Without binary_name the stored path is bin/ plus the job name plus ".bin". Repeated names are
  // joined with a comma. "." segments are dropped, and "a/../b" folds to b. A name that folds to a
  // directory, climbs above bin/, keeps more than one segment, or holds an empty segment, a
  // leading slash (also when percent-encoded) or a control character is refused.
  const std::vector<Case> cases = {
      {"", 201, "bin/foo.bin"},
      {"?binary_name=foo.hvt", 201, "bin/foo.hvt"},
      {"?binary_name=a&binary_name=b", 201, "bin/a,b"},
      {"?binary_name=..x", 201, "bin/..x"},
      {"?binary_name=./x", 201, "bin/x"},
      {"?binary_name=a/../b", 201, "bin/b"},
      {"?binary_name=x/.", 400, "\"x/.\" (a directory)"},
      {"?binary_name=a/..", 400, "\"a/..\" (a directory)"},
      {"?binary_name=a/../..", 400, "\"a/../..\" (a directory)"},
      {"?binary_name=a/../../x", 400, "\"a/../../x\" (a \"..\" segment)"},
      {"?binary_name=sub/foo.hvt", 400, "\"sub/foo.hvt\" (more than one segment)"},
      {"?binary_name=../foo", 400, "\"../foo\" (a \"..\" segment)"},
      {"?binary_name=x/", 400, "\"x/\" (an empty segment)"},
      {"?binary_name=/x", 400, "\"/x\" (a leading \"/\")"},
      {"?binary_name=%2Fx", 400, "\"/x\" (a leading \"/\")"},
      {"?binary_name=.", 400, "\".\" (a directory)"},
      {"?binary_name=..", 400, "\"..\" (a directory)"},
      {"?binary_name=", 400, "\"\" (an empty segment)"},
      {"?binary_name=a%0Ab", 400, base::quoted("a\nb") + " (a control character)"},
      {"?binary_name=a%7Fb", 400, base::quoted("a\x7f" "b") + " (a control character)"},
      {"?binary_name=a%1Bb", 400, base::quoted("a\x1b" "b") + " (a control character)"},
  };
  std::set<std::string> uuids;
  for (const auto& c : cases) {
    // The count is taken before each request, so a refused name can be checked to add no build.
    const auto before = count(count_builds);
    auto r = post("/job/foo/platform/freebsd-14/upload" + c.query, "the binary");
    ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "Bad binary name provided.\n") << c.query;
      // The log line names the decoded and quoted binary name together with its problem.
      EXPECT_NE(server->output().find("Client provided bad binary name: " + c.stored + "\n"), std::string::npos)
          << c.query;
      EXPECT_EQ(r.header("content-type"), kTextPlain);
      EXPECT_EQ(count(count_builds), before) << c.query;
      continue;
    }
    EXPECT_EQ(r.body, "");
    const auto builds = must(db->collect(all_builds));
    // all_builds is ordered by id, so the last row is the build just stored.
    const auto& b = std::get<1>(builds.back());
    uuids.insert(base::to_string(b.uuid));
    EXPECT_EQ(artifact_paths(b.uuid), std::vector<std::string>{c.stored}) << c.query;
    EXPECT_EQ(b.platform, "freebsd-14");
    // A binary upload gets start equal to finish, a result of Exited 0, a fixed script text and an
    // empty console.
    EXPECT_EQ(b.start, b.finish);
    EXPECT_EQ(b.result, vardek::execution_result{vardek::Exited{0}});
    EXPECT_TRUE(b.main_binary);
    EXPECT_EQ(harness::read_file(dir.data + "/" + b.script), "# This artifact was manually built\n");
    EXPECT_EQ(harness::read_file(dir.data + "/" + b.console), "");
  }
  // Six cases succeed, and each stored a build with its own UUID.
  EXPECT_EQ(uuids.size(), 6u);

  // The job and platform segments are read like the pages read them, so the
  // job's own (encoded) link finds the binary.
  ASSERT_EQ(post("/job/two%20words/platform/free%20bsd/upload", "bin").status, 201);
  // Job and platform are percent-decoded before they are stored, so "%20" becomes a space in both.
  const auto b = std::get<1>(must(db->collect(all_builds)).back());
  EXPECT_EQ(b.platform, "free bsd");
  EXPECT_EQ(b.script.substr(0, 10), "two words/");
  EXPECT_EQ(server->get("/job/two%20words").status, 200);
}

TEST_F(UploadServer, JobNamesThatWouldLeaveTheBuildDirectoryAreRefused) {
  // Besides the empty name, the dot names, slashes and an embedded NUL, the names of the server's
  // own entries in the data directory are refused, as are names of 256 bytes.
  const std::vector<std::string> names = {
      "", ".", "..", "a/b", "../up", std::string("a\0b", 3), "_artifacts", "_staging", "_cache", "vardek.sqlite3",
      "vardek.sqlite3-journal", "vardek.sqlite3-wal", std::string(256, 'j'),
  };
  auto expect_refused = [](const harness::Response& r, const std::string& what) {
    EXPECT_EQ(r.status, 400) << what;
    EXPECT_EQ(r.header("content-type"), kTextPlain) << what;
    EXPECT_EQ(r.body, "Bad job name provided.\n") << what;
  };
  // Every name is tried in the record endpoint; the "url" loop below sends those that can appear
  // as one path segment.
  for (const auto& name : names) expect_refused(upload(record(name, {{"bin/x", "x"}})), "record " + name);
  for (std::string name : {".", "..", "_artifacts", "_staging", "_cache", "vardek.sqlite3", "vardek.sqlite3-shm"})
    expect_refused(post("/job/" + name + "/platform/p/upload", "x"), "url " + name);
  EXPECT_EQ(count(count_builds), 0);
  EXPECT_EQ(count(count_jobs), 0);
  // After all the refusals, the data directory holds only the database files.
  for (const auto& e : fs::directory_iterator(dir.data))
    EXPECT_TRUE(e.path().filename().string().starts_with("vardek.sqlite3")) << e.path();
  // Names that merely resemble them are fine.
  for (std::string name : {std::string("_artifacts2"), std::string("vardek.sqlite3.d"), std::string(".hidden"),
                           std::string(255, 'j')})
    EXPECT_EQ(upload(record(name, {})).status, 201) << name;
}

// Job and platform names are shown on pages and in logs: none may hold a
// control character or reorder the text around it.
TEST_F(UploadServer, NamesThatWouldGarbleWhatIsShownAreRefused) {
  const std::vector<std::string> bad = {
      std::string("a\x01") + "b", "a\nb", "a\rb", "tab\there", std::string("del\x7f"), "\x1b[31mred",
      "a\xe2\x80\xae" "b",  // U+202E right-to-left override
      "a\xe2\x80\xaa" "b",  // U+202A left-to-right embedding
      "a\xe2\x81\xa6" "b",  // U+2066 left-to-right isolate
      "a\xe2\x81\xa9" "b",  // U+2069 pop directional isolate
      "a\xe2\x80\x8f" "b",  // U+200F right-to-left mark
      "a\xd8\x9c" "b",       // U+061C Arabic letter mark
  };
  // Percent-encodes every byte, so the name reaches the server byte for byte. For example, "a\nb"
  // becomes "%61%0A%62".
  auto encoded = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("%{:02X}", c);
    return out;
  };
  for (const auto& name : bad) {
    // The quoted form keeps failure messages readable when a name holds control characters.
    const std::string shown = base::quoted(name);
    auto job_in_record = upload(record(name, {{"bin/x", "x"}}));
    EXPECT_EQ(job_in_record.status, 400) << shown;
    EXPECT_EQ(job_in_record.body, "Bad job name provided.\n") << shown;
    auto job_in_url = post("/job/" + encoded(name) + "/platform/p/upload", "x");
    EXPECT_EQ(job_in_url.status, 400) << shown;
    EXPECT_EQ(job_in_url.body, "Bad job name provided.\n") << shown;

    // The same names used as the platform get their own refusal message.
    auto e = record("job", {{"bin/x", "x"}});
    e.job.platform = name;
    auto platform_in_record = upload(e);
    EXPECT_EQ(platform_in_record.status, 400) << shown;
    EXPECT_EQ(platform_in_record.body, "Bad platform name provided.\n") << shown;
    auto platform_in_url = post("/job/job/platform/" + encoded(name) + "/upload", "x");
    EXPECT_EQ(platform_in_url.status, 400) << shown;
    EXPECT_EQ(platform_in_url.body, "Bad platform name provided.\n") << shown;
  }
  // No refusal leaves a build, a job or a staging directory behind.
  EXPECT_EQ(count(count_builds), 0);
  EXPECT_EQ(count(count_jobs), 0);
  EXPECT_TRUE(staging_is_empty());
  // Other characters beyond ASCII are names like any other.
  auto e = record("caf\xc3\xa9", {{"bin/x", "x"}});
  e.job.platform = "\xe6\x97\xa5\xe6\x9c\xac";
  EXPECT_EQ(upload(e).status, 201);
}

// Sends the raw bytes and reads the answer until the server closes.
std::string exchange(unsigned short port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connects to the server on the loopback address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until recv returns zero, when the server closes, or a negative value on error.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(UploadServer, BodiesAboveTheBoundAreRefusedBeforeTheyAreRead) {
  // The old server is stopped before a new one starts with a body bound of 1000 bytes.
  server.reset();
  server = std::make_unique<harness::Server>(dir, std::vector<std::string>{"--max-body-size", "1000"});
  const std::string auth = "Authorization: " + basic("alice:secret") + "\r\n";
  // Only the header is sent: the answer comes without waiting for the body.
  for (const std::string target : {"/upload", "/job/foo/platform/p/upload"}) {
    // A declared length of 1001, one byte over the bound, must be refused at once with 413.
    auto answer = exchange(server->port(), "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + auth +
                                               "Content-Length: 1001\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  }
  // The chunk sizes are hexadecimal: 0x3e8 is 1000 bytes, and one more chunk of 1 byte brings the
  // body to 1001, over the bound. A chunked body has no declared length, so the bound is checked
  // while it is being read.
  auto chunked = exchange(server->port(), "POST /job/foo/platform/p/upload HTTP/1.1\r\nHost: t\r\n" + auth +
                                              "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
                                              "\r\n1\r\na\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413 ")) << chunked;
  EXPECT_EQ(count(count_builds), 0);
  // A body of exactly 1000 bytes is accepted.
  EXPECT_EQ(post("/job/foo/platform/p/upload", std::string(1000, 'b')).status, 201);
}

// A raw connection for requests sent in parts.
class Raw {
 public:
  // One TCP connection to the server on loopback; it throws if the connection is refused.
  explicit Raw(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~Raw() { close(); }
  // MSG_NOSIGNAL keeps a write to a connection the server has closed from raising SIGPIPE in the
  // test process.
  void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What one read brings.
  std::string read_some() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Setting fd_ to -1 makes a second close, such as the one in the destructor after an explicit
  // close, do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A request header that asks to close the connection after the answer,
// unless `keep_alive`.
std::string post_head(const std::string& target, std::uint64_t length, const std::string& credentials,
                      bool keep_alive = false) {
  // keep_alive leaves out "Connection: close", so the test can see whether the server closes the
  // connection on its own.
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + (keep_alive ? "" : "Connection: close\r\n") +
         "Authorization: " + basic(credentials) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Cuts the body into chunks of at most size bytes, each prefixed by its length in hex. For
// example, 10 bytes with size 4 give chunks of 4, 4 and 2 bytes ("4", "4", "2"), followed by the
// final "0" chunk.
std::string chunked(std::string_view body, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const auto piece = body.substr(at, size);
    out += fmt::format("{:x}\r\n", piece.size()) + std::string(piece) + "\r\n";
  }
  // The zero-length chunk and the blank line end the body.
  return out + "0\r\n\r\n";
}

bool eventually(const std::function<bool()>& done) {
  // Polls up to 200 times with 25 ms between tries, about 5 seconds, then checks one last time.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

// Paths of uploaded files become links: those a browser would rewrite, or
// that would leave the build's place, are refused, and the answer names them.
TEST_F(UploadServer, FilePathsThatAreNotPlainRelativePathsAreRefused) {
  struct Case {
    std::string path;
    std::string problem;
  };
  // Each bad path is paired with the problem that the answer must name.
  const std::vector<Case> cases = {
      {"../x", "a \"..\" segment"},
      {"/etc/passwd", "a leading \"/\""},
      {"a/../../b", "a \"..\" segment"},
      {"bin/./x", "a \".\" segment"},
      {"bin/..", "a \"..\" segment"},
      {"bin//x", "an empty segment"},
      {"bin/x/", "an empty segment"},
      {"bin/a\nb", "a control character"},
      {std::string("bin/\x01x"), "a control character"},
      {"bin/x\x7f", "a control character"},
  };
  // The 1 MiB file comes first, so its contents are being staged when the bad path is reached.
  const std::string big = patterned(1 << 20);
  for (const auto& c : cases) {
    // The bad path comes after a file already on its way to staging.
    auto e = record("job", {{"bin/x.hvt", big}, {c.path, "bad"}, {"after", "z"}});
    auto r = upload(e);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.header("content-type"), kTextPlain);
    // The answer quotes the path and names its problem.
    EXPECT_EQ(r.body, "Bad file path provided: " + base::quoted(c.path) + " (" + c.problem + ").\n");
    // Staging is cleaned up after the answer has been sent, so the test polls for it.
    EXPECT_TRUE(eventually([&] { return staging_is_empty(); })) << c.path;
    // A record that is malformed besides is answered as before.
    EXPECT_EQ(post("/upload", vardek::encode_exec(record("job", {{c.path, "bad"}})) + "junk").status, 500)
        << c.path;
  }
  // None of the refused uploads leaves a row or a store file.
  EXPECT_EQ(count(count_builds), 0);
  EXPECT_TRUE(store_files().empty());
  // Names that merely resemble them are fine.
  EXPECT_EQ(upload(record("job", {{"bin/..x", "a"}, {".hidden/x.", "b"}, {"a b/c", "c"}})).status, 201);
}

// Uploads received at once are bounded: one more is answered before its body
// is read, and a slot freed takes uploads again.
TEST_F(UploadServer, UploadsPastTheBoundAreAskedToComeBackLater) {
  server.reset();
  // At most two uploads may be in progress at once.
  server = std::make_unique<harness::Server>(dir, std::vector<std::string>{"--max-uploads", "2"});
  std::vector<std::unique_ptr<Raw>> held;
  for (const std::string target : {"/upload", "/job/job/platform/p/upload"}) {
    held.push_back(std::make_unique<Raw>(server->port()));
    // The interim answer comes once the handler reads the body, its slot taken.
    held.back()->send("POST " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + basic("alice:secret") +
                      "\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n");
    EXPECT_TRUE(held.back()->read_some().starts_with("HTTP/1.1 100 ")) << target;
    // A few bytes of a body announced as 1000000 bytes keep the upload in progress, and its slot
    // taken.
    held.back()->send("partial");
  }
  for (const std::string target : {"/upload", "/job/job/platform/p/upload"}) {
    // Only the header is sent: the answer comes without the body.
    Raw c(server->port());
    // A third upload, with only its header sent, gets 503 and Retry-After: 10 without its body
    // being read.
    c.send(post_head(target, 1 << 20, "alice:secret"));
    const std::string answer = c.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("Retry-After: 10\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Too many uploads at once, try again later.\n"), std::string::npos) << answer;
  }
  // The bound applies to uploads only; pages are still served.
  EXPECT_EQ(server->get("/robots.txt").status, 200);
  // A held upload given up frees its slot.
  held.front()->close();
  harness::Response r;
  // The freed slot may take a moment to show, so the request is retried until the answer is no
  // longer 503.
  EXPECT_TRUE(eventually([&] {
    r = post("/job/job/platform/p/upload", "x");
    return r.status != 503;
  }));
  EXPECT_EQ(r.status, 201) << r.body;
  // Only this upload completes; the one still held never sends its body.
  EXPECT_EQ(count(count_builds), 1);
}

TEST_F(UploadServer, ChunkedAndSizedBodiesStoreTheSameBuild) {
  const std::string big = patterned(3 << 20);
  const std::vector<vardek::output_file> data = {
      {"bin/x.hvt", big}, {"README.md", "# X\n"}, {"opam-switch", kOpamSwitch}, {"copy", big}, {"empty", ""}};
  auto sized = record("job", data);
  auto pieces = record("job", data);
  ASSERT_EQ(upload(sized).status, 201);
  const std::string body = vardek::encode_exec(pieces);
  Raw c(server->port());
  c.send("POST /upload HTTP/1.1\r\nHost: t\r\nAuthorization: " + basic("alice:secret") +
         "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked(body, 4093));
  const std::string answer = c.read_all();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;

  // Both transfers must produce the same artifact rows and the same input id.
  EXPECT_EQ(must(db->collect(artifacts_of, pieces.uuid)), must(db->collect(artifacts_of, sized.uuid)));
  EXPECT_EQ(build(pieces.uuid)->input_id, build(sized.uuid)->input_id);
  // Three store files: the large contents (shared by bin/x.hvt and copy), the opam switch, and the
  // empty contents.
  EXPECT_EQ(store_files(), (std::set<std::string>{store_path(big), store_path(kOpamSwitch), store_path("")}));
  for (const auto& uuid : {sized.uuid, pieces.uuid}) {
    std::set<std::string> files;
    // Each build's directory holds only console.txt and script.txt.
    for (const auto& e : fs::directory_iterator(dir.data + "/job/" + base::to_string(uuid)))
      files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"console.txt", "script.txt"}));
  }
  EXPECT_EQ(must(db->find_opt(tag_value, std::string("job"), std::string("readme.md"))), "# X\n");
  EXPECT_TRUE(staging_is_empty());
}

TEST_F(UploadServer, UploadsCutShortLeaveNothingBehind) {
  auto e = record("job", {{"bin/x.hvt", patterned(1 << 20)}, {"notes", "n"}});
  const std::string body = vardek::encode_exec(e);
  const std::string staging = dir.data + "/_staging/" + base::to_string(e.uuid);
  // Inside the head, inside the first file's contents, before the second file.
  for (std::size_t sent : {std::size_t{40}, body.size() / 2, body.size() - 12}) {
    for (const std::string target : {"/upload", "/job/job/platform/p/upload"}) {
      Raw c(server->port());
      c.send(post_head(target, body.size(), "alice:secret") + body.substr(0, sent));
      // On the record endpoint, past the first 40 bytes, the test waits for the staging directory
      // to appear before closing. The cleanup checked below is therefore one that actually ran.
      if (sent > 40 && target == "/upload") {
        EXPECT_TRUE(eventually([&] { return fs::exists(staging); })) << sent;
      }
      c.close();
      // Whatever was staged is removed after the client goes away.
      EXPECT_TRUE(eventually([&] { return staging_is_empty(); })) << sent << " " << target;
    }
  }
  EXPECT_EQ(count(count_builds), 0);
  EXPECT_TRUE(store_files().empty());
  // The retry succeeds with 201, so no cut-off attempt left a row for this UUID.
  EXPECT_EQ(upload(e).status, 201);
}

TEST_F(UploadServer, ARefusedUserIsAnsweredBeforeTheBodyIsRead) {
  // A header announcing a gibibyte, and no body at all: the answer comes anyway.
  for (const std::string target : {"/upload", "/job/job/platform/p/upload"}) {
    for (const std::string credentials : {"alice:wrong", "nobody:secret"}) {
      Raw c(server->port());
      // A gibibyte is announced, keep-alive is asked for, and no body byte is sent.
      c.send(post_head(target, 1ull << 30, credentials, true));
      const std::string answer = c.read_all();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
      // Since the body is never read, the server cannot reuse the connection and announces that it
      // will close it.
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << "the unread body ends the connection";
    }
  }
  // A restricted user refused for the job: the manual endpoint knows it before the body.
  add_user("bob", "pw", true);
  Raw c(server->port());
  c.send(post_head("/job/job/platform/p/upload", 1ull << 30, "bob:pw"));
  EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 401 "));
}

TEST_F(UploadServer, DeadlinesFollowProgress) {
  server.reset();
  // The connection times out after 1 second without progress.
  server = std::make_unique<harness::Server>(dir, std::vector<std::string>{"--idle-timeout", "1"});
  auto e = record("job", {{"bin/x.hvt", patterned(64 << 10)}});
  const std::string body = vardek::encode_exec(e);
  // Steady: a piece every 250 ms, for about three times the timeout.
  Raw steady(server->port());
  steady.send(post_head("/upload", body.size(), "alice:secret"));
  // step = size/12 + 1 sends the body in at most 12 pieces. At 250 ms apiece that is about 3
  // seconds in all, while no gap reaches the 1-second timeout.
  const std::size_t step = body.size() / 12 + 1;
  for (std::size_t at = 0; at < body.size(); at += step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    steady.send(std::string_view(body).substr(at, step));
  }
  const std::string answer = steady.read_all();
  // The upload completes, although it lasted longer than the timeout, because every piece reset
  // the deadline.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;

  // Silent halfway: cut off, and nothing stays.
  auto quiet = record("job", {{"bin/x.hvt", patterned(64 << 10)}});
  const std::string half = vardek::encode_exec(quiet);
  Raw silent(server->port());
  // Half a body, and then silence.
  silent.send(post_head("/upload", half.size(), "alice:secret") + half.substr(0, half.size() / 2));
  const auto before = std::chrono::steady_clock::now();
  // The server closes without answering, and well within 10 seconds.
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_TRUE(eventually([&] { return staging_is_empty(); }));
  // No build row exists for the silent upload.
  EXPECT_FALSE(build(quiet.uuid));
}

TEST_F(UploadServer, NoRoomIsInsufficientStorage) {
  server.reset();
  // A process may write files of 4 MiB at most: a larger upload meets a full
  // disk. The limit and the ignored signal pass to the server it starts.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Ignoring SIGXFSZ turns an oversized write into a write error, where it would otherwise end the
  // process. The server started below inherits both the limit and this setting.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // 4 << 20 is 4 MiB.
  small.rlim_cur = 4 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The body bound is set above the 1 << 60 declared below, so that refusal comes from the storage
  // check rather than as 413.
  server = std::make_unique<harness::Server>(dir, std::vector<std::string>{"--max-body-size", "4611686018427387904"});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);

  // Declared larger than the disk: refused before a byte is read.
  for (const std::string target : {"/upload", "/job/job/platform/p/upload"}) {
    Raw c(server->port());
    // 1 << 60 bytes are declared, far more than can be written, so 507 is expected before any body
    // byte is read.
    c.send(post_head(target, 1ull << 60, "alice:secret"));
    const std::string answer = c.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 507 ")) << answer;
    EXPECT_NE(answer.find("Insufficient storage\n"), std::string::npos) << answer;
  }
  // Filling up on the way.
  auto e = record("job", {{"bin/x.hvt", patterned(8 << 20)}});
  auto r = upload(e);
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, "Insufficient storage\n");
  EXPECT_EQ(post("/job/job/platform/p/upload", patterned(8 << 20)).status, 507);
  // The partly written staging file is removed.
  EXPECT_TRUE(staging_is_empty());
  EXPECT_EQ(count(count_builds), 0);
  // The server goes on serving and storing what fits.
  EXPECT_EQ(server->get("/robots.txt").status, 200);
  // A small upload still succeeds on the same server.
  EXPECT_EQ(upload(record("job", {{"bin/x.hvt", "small"}})).status, 201);
}

TEST_F(UploadServer, KilledAtAnyMomentTheStoreStaysConsistent) {
  // Uploads killed at moments spread over their whole course: receiving,
  // storing, committing, or done. After a restart no row names a missing
  // file, what is left over is only what gc removes, and a retry of each
  // UUID succeeds unless it had been stored.
  std::mt19937 rng(7);
  // 12 MiB, so that an upload takes long enough to be killed in any of its phases.
  const std::string contents = patterned(12 << 20);
  std::vector<vardek::exec> sent;
  for (int round = 0; round < 6; ++round) {
    // The suffix makes every round's contents distinct, so each round brings new store files.
    auto e = record("crash", {{"bin/x.hvt", contents + std::to_string(round)}, {"notes", std::to_string(round)}});
    sent.push_back(e);
    // The thread captures e by reference; it is joined before e goes out of scope at the end of
    // the round.
    std::thread client([&] {
      try {
        upload(e);
      } catch (const std::exception&) {
        // The connection died with the server.
      }
    });
    // Waits 0 to 399 ms before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    server->kill_now();
    client.join();
    // The next round runs against a freshly started server on the same data directory.
    server = std::make_unique<harness::Server>(dir);
  }
  server.reset();
  const std::string db_tool = harness::binary("vardek-db");
  // With no grace period, gc deletes every leftover at once.
  auto gc = harness::run({db_tool, "gc", "--datadir", dir.data, "--grace", "0", "--delete"});
  EXPECT_EQ(gc.status, 0) << gc.err;
  // verify-data-dir must pass, and report nothing untracked.
  auto check = harness::run({db_tool, "verify-data-dir", "--datadir", dir.data});
  EXPECT_EQ(check.status, 0) << check.err << check.out;
  EXPECT_EQ(check.out.find("untracked"), std::string::npos) << check.out;

  server = std::make_unique<harness::Server>(dir);
  for (const auto& e : sent) {
    // A UUID whose row survived must be refused with 409; any other retry must be stored with 201.
    const bool stored = build(e.uuid).has_value();
    EXPECT_EQ(upload(e).status, stored ? 409 : 201) << base::to_string(e.uuid);
  }
  // The data directory must still verify after the retries.
  auto after = harness::run({db_tool, "verify-data-dir", "--datadir", dir.data});
  EXPECT_EQ(after.status, 0) << after.err << after.out;
}

TEST_F(UploadServer, RemovingTheLastHolderOfAContentDuringAnUploadLosesNothing) {
  // Job A holds x.dat; an upload for job B lists x.dat too and is still
  // arriving when A is removed with its files.
  auto a = record("A", {{"x.dat", "shared contents"}});
  ASSERT_EQ(upload(a).status, 201);
  // The 4 MiB second file keeps B's body arriving while A is removed.
  auto b = record("B", {{"x.dat", "shared contents"}, {"bin/big", patterned(4 << 20)}});
  const std::string body = vardek::encode_exec(b);
  Raw c(server->port());
  // Half of B's body is sent, and the test waits until its staging directory exists.
  c.send(post_head("/upload", body.size(), "alice:secret") + body.substr(0, body.size() / 2));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.data + "/_staging/" + base::to_string(b.uuid)); }));

  auto removed = harness::run({harness::binary("vardek-db"), "job-remove", "--datadir", dir.data, "A"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // A was the only holder, so its removal deletes the shared store file.
  EXPECT_FALSE(fs::exists(dir.data + "/" + store_path("shared contents")));

  // The rest of B's body is sent, and the upload then completes.
  c.send(std::string_view(body).substr(body.size() / 2));
  const std::string answer = c.read_all();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;
  // B's upload puts the shared contents back in the store.
  EXPECT_EQ(harness::read_file(dir.data + "/" + store_path("shared contents")), "shared contents");
  auto check = harness::run({harness::binary("vardek-db"), "verify-data-dir", "--datadir", dir.data});
  // The data directory verifies afterwards.
  EXPECT_EQ(check.status, 0) << check.err << check.out;
}

}  // namespace
