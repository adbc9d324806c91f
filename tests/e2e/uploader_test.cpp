// vardek-upload against the real vardek-web over loopback: builds that
// succeed, fail, are killed or cannot start are run, uploaded and read back
// through the JSON, the downloads and `vardek-db extract-build`.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/quote.hpp"
#include "records/asn.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/param_names.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kPassword = "s3cret-pass";

struct Uploader : ::testing::Test {
  harness::DataDir dir;
  harness::TempDir work;
  std::unique_ptr<harness::Server> server;

  void SetUp() override {
    for (const char* user : {"alice", "bob"}) {
      auto added = harness::run({harness::binary("vardek-db"), "user-add", "--datadir", dir.data, "--scrypt-n", "1024",
                                 user, "--unrestricted"},
                                {.env = {}, .unset_env = {}, .input = kPassword + "\n"});
      ASSERT_EQ(added.status, 0) << added.err;
    }
    server = std::make_unique<harness::Server>(dir);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  // vardek-upload with the password in its variable and the given arguments.
  harness::Run upload(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), harness::binary("vardek-upload"));
    env.emplace("VARDEK_PASSWORD", kPassword);
    return harness::run(args, {.env = std::move(env), .unset_env = {"VARDEK_URL"}, .input = std::nullopt});
  }

  harness::Run run_build(const std::string& job, const std::vector<std::string>& command) const {
    std::vector<std::string> args{"run", "--url", url(), "--user", "alice", "--job", job, "--platform", "debian-12",
                                  "--output", work / "output", "--retries", "0", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return upload(args);
  }

  harness::Response get(const std::string& target, bool json = false) const {
    harness::RequestOptions opts;
    if (json) opts.headers.emplace_back("Accept", "application/json");
    return server->get(target, opts);
  }

  // The stored build in the upload format, as vardek-db writes it.
  std::string extract(const std::string& uuid) const {
    const std::string dest = work / ("extract-" + uuid);
    auto r = harness::run({harness::binary("vardek-db"), "extract-build", "--datadir", dir.data, "--dest", dest, uuid});
    EXPECT_EQ(r.status, 0) << r.err;
    return harness::read_file(dest);
  }
};

// The UUID the uploader names on standard error.
std::string uuid_of(const harness::Run& r) {
  std::smatch m;
  if (!std::regex_search(r.err, m, std::regex("build ([0-9a-f-]{36}) "))) return {};
  return m[1];
}

std::vector<std::string> texts(const std::vector<vardek::console_line>& console) {
  std::vector<std::string> out;
  for (const auto& l : console) out.push_back(l.text);
  return out;
}

struct BuildCase {
  std::string name;
  std::vector<std::string> command;  // "OUT" stands for the output directory
  vardek::execution_result result;
  std::vector<std::string> console;  // oldest first
  std::map<std::string, std::string> artifacts;
};

struct BuildTable : Uploader, ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildTable, IsStoredAsItRan) {
  const BuildCase& c = GetParam();
  std::vector<std::string> command = c.command;
  for (auto& arg : command)
    if (arg == "OUT") arg = work / "output";
  const std::int64_t before = base::to_unix_seconds(base::now());
  const auto r = run_build("hello", command);
  const std::int64_t after = base::to_unix_seconds(base::now()) + 1;
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string uuid = uuid_of(r);
  ASSERT_FALSE(uuid.empty()) << r.err;

  // What the server shows: the build's JSON, console, script and files.
  const auto page = get("/job/hello/build/" + uuid, true);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("\"platform\":\"debian-12\""), std::string::npos) << page.body;
  const auto script = get("/job/hello/build/" + uuid + "/script");
  EXPECT_EQ(script.body.substr(0, command[0].size()), command[0]);
  const auto console = get("/job/hello/build/" + uuid + "/console");
  for (const auto& line : c.console) EXPECT_NE(console.body.find("s:" + line + "\n"), std::string::npos) << console.body;
  for (const auto& [path, contents] : c.artifacts)
    EXPECT_EQ(get("/job/hello/build/" + uuid + "/f/" + path).body, contents) << path;

  // What the data directory holds, as a record again.
  const auto stored = vardek::asn::decode_exec(extract(uuid));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->job.name, "hello");
  EXPECT_EQ(stored->job.script, script.body);
  EXPECT_EQ(stored->result, c.result) << vardek::pp_execution_result(stored->result);
  std::vector<std::string> oldest_first(c.console.rbegin(), c.console.rend());
  EXPECT_EQ(texts(stored->console), oldest_first);
  // The times are the run's, and the JSON shows the same ones.
  EXPECT_LE(before, base::to_unix_seconds(stored->start));
  EXPECT_LE(stored->start, stored->finish);
  EXPECT_LE(base::to_unix_seconds(stored->finish), after);
  EXPECT_NE(page.body.find("\"start_time\":\"" + base::to_rfc3339(stored->start) + "\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("\"finish_time\":\"" + base::to_rfc3339(stored->finish) + "\""), std::string::npos) << page.body;
  std::map<std::string, std::string> files;
  for (const auto& f : stored->data) files[f.path] = f.contents;
  EXPECT_EQ(files, c.artifacts);
}

INSTANTIATE_TEST_SUITE_P(
    All, BuildTable,
    ::testing::Values(
        BuildCase{"success",
                  {"sh", "-c",
                   "echo building; echo warning >&2; mkdir -p \"$1/bin\"; printf 'binary\\0bytes' >\"$1/bin/hello.hvt\";"
                   " printf notes >\"$1/notes.txt\"",
                   "sh", "OUT"},
                  vardek::Exited{0},
                  {"building", "warning"},
                  {{"bin/hello.hvt", std::string("binary\0bytes", 12)}, {"notes.txt", "notes"}}},
        BuildCase{"exit_3", {"sh", "-c", "echo broken; exit 3"}, vardek::Exited{3}, {"broken"}, {}},
        BuildCase{"signalled", {"sh", "-c", "echo dying; kill -TERM $$"}, vardek::Signalled{15}, {"dying"}, {}},
        BuildCase{"cannot_start",
                  {"/nonexistent/build.sh"},
                  vardek::Msg{"cannot run /nonexistent/build.sh: No such file or directory"},
                  {},
                  {}}),
    test_support::param_names([](const BuildCase& c) { return c.name; }));

// A record written on an air-gapped host and sent later is what the server
// stores: extract-build gives back the very bytes.
TEST_F(Uploader, ARecordedBuildIsSentAndReadsBackByteForByte) {
  const std::string out = work / "output";
  const std::string rec = work / "build.der";
  auto recorded = upload({"record", "--job", "hello", "--platform", "debian-12", "--output", out, "--dest", rec, "--",
                          "sh", "-c", "echo one; sleep 0.05; echo two; mkdir -p \"$1/bin\"; head -c 300000 /dev/urandom >\"$1/bin/app\"",
                          "sh", out});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(recorded.out, "one\ntwo\n");  // the build's own output, echoed
  const std::string bytes = harness::read_file(rec);
  auto parsed = harness::run({"openssl", "asn1parse", "-inform", "DER", "-in", rec});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_NE(parsed.out.find("cons: cont [ 0 ]"), std::string::npos) << parsed.out;
  auto decoded = vardek::asn::decode_exec(bytes);
  ASSERT_TRUE(decoded) << decoded.error();

  auto sent = upload({"send", "--url", url(), "--user", "alice", rec});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(extract(base::to_string(decoded->uuid)), bytes);

  // Sending it again is refused: the server holds that UUID already.
  auto again = upload({"send", "--url", url(), "--user", "alice", rec});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_NE(again.err.find("409: Build with same uuid exists"), std::string::npos) << again.err;
}

TEST_F(Uploader, RecordToStandardOutputKeepsTheBuildOutputOffIt) {
  auto recorded = upload({"record", "--job", "hello", "--output", work / "none", "--", "echo", "hi"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.err.find("hi\n"), std::string::npos);
  auto decoded = vardek::asn::decode_exec(recorded.out);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->job.script, "echo hi\n");
  EXPECT_EQ(decoded->job.platform, "no-platform");
}

TEST_F(Uploader, TheScriptFileIsRecordedInsteadOfTheCommandLine) {
  harness::write_file(work / "build.sh", "#!/bin/sh\necho from the script\n");
  auto recorded = upload({"record", "--job", "hello", "--script", work / "build.sh", "--output", work / "none", "--",
                          "sh", work / "build.sh"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  auto decoded = vardek::asn::decode_exec(recorded.out);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->job.script, "#!/bin/sh\necho from the script\n");
}

TEST_F(Uploader, TheBinaryCommandUsesTheManualEndpoint) {
  harness::write_file(work / "hello.hvt", "a binary");
  auto r = upload({"binary", "--url", url(), "--user", "alice", "--job", "manual job", "--platform", "debian-12",
                   work / "hello.hvt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto job = get("/job/manual%20job", true);
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_NE(job.body.find("\"filename\":\"hello.hvt\""), std::string::npos) << job.body;
}

// The password reaches the server and nothing else: not the build, not the
// output, not the arguments.
TEST_F(Uploader, ThePasswordIsNeverShownNorPassedOn) {
  harness::write_file(work / "password", kPassword + "\n");
  std::vector<std::string> command{"run",   "--url", url(), "--user", "alice", "--job", "hello",
                                   "--output", work / "none", "--retries", "0", "--"};
  command.insert(command.end(), {"sh", "-c", "echo \"pw=${VARDEK_PASSWORD-unset}\"; tr '\\0' ' ' </proc/$PPID/cmdline"});
  auto r = upload(command);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pw=unset"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos);

  // From a file, with the variable unset.
  auto args = std::vector<std::string>{harness::binary("vardek-upload"), "send", "--url", url(), "--user", "bob",
                                       "--password-file", work / "password", "--retries", "0", work / "missing"};
  auto missing = harness::run(args, {.env = {}, .unset_env = {"VARDEK_PASSWORD"}, .input = std::nullopt});
  EXPECT_EQ(missing.status, 124) << missing.err;  // no such record file: a usage error
  auto recorded = upload({"record", "--job", "hello", "--output", work / "none", "--dest", work / "r.der", "--", "true"});
  ASSERT_EQ(recorded.status, 0);
  args.back() = work / "r.der";
  auto sent = harness::run(args, {.env = {}, .unset_env = {"VARDEK_PASSWORD"}, .input = std::nullopt});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ((sent.out + sent.err).find(kPassword), std::string::npos);
}

// A loopback relay to the server that loses the server's answer on the
// first connection, as a network failing at the last moment would: the
// build is stored, but the uploader cannot know it.
class LosingRelay {
 public:
  explicit LosingRelay(unsigned short target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LosingRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  static sockaddr_in loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  // Copies until the end of `from`; false when nothing came at all.
  static bool copy(int from, int to, bool first_piece_only) {
    char buffer[65536];
    bool any = false;
    for (;;) {
      const auto n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) return any;
      any = true;
      if (first_piece_only) return true;
      if (::write(to, buffer, static_cast<std::size_t>(n)) != n) return any;
    }
  }
  void serve() {
    for (int i = 0;; ++i) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::thread up([&] {
          copy(client, server, false);
          ::shutdown(server, SHUT_WR);
        });
        copy(server, client, i == 0);  // the first answer is read and dropped
        ::shutdown(client, SHUT_RDWR);
        up.join();
      }
      ::close(server);
      ::close(client);
    }
  }

  unsigned short target_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// The record's UUID makes the retry safe: the server answers 409 to the
// second attempt, which means the first one stored the build.
TEST_F(Uploader, AnAnswerLostAfterTheBuildWasStoredIsASuccessOnRetry) {
  LosingRelay relay(server->port());
  auto recorded = upload({"record", "--job", "hello", "--output", work / "none", "--dest", work / "r.der", "--",
                          "echo", "once"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  auto sent = upload({"send", "--url", "http://127.0.0.1:" + std::to_string(relay.port()), "--user", "alice",
                      "--retry-delay", "0.01", work / "r.der"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.err.find("retrying"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("(an earlier attempt stored it; the server answered 409: Build with same uuid exists"), std::string::npos) << sent.err;
  auto decoded = vardek::asn::decode_exec(harness::read_file(work / "r.der"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(extract(base::to_string(decoded->uuid)), harness::read_file(work / "r.der"));
}

struct ExitCase {
  std::string name;
  std::vector<std::string> args;  // after the program; URL: the server's, DEAD: a closed port, JUNK: a file
  std::map<std::string, std::string> env;
  int status;
  std::string message;
};

struct ExitStatuses : Uploader, ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatuses, SayWhatHappened) {
  const ExitCase& c = GetParam();
  std::vector<std::string> args = c.args;
  for (auto& a : args) {
    if (a == "URL") a = url();
    if (a == "DEAD") a = "http://127.0.0.1:" + std::to_string(harness::free_port());
    if (a == "JUNK") {
      a = work / "junk";
      harness::write_file(a, "not DER at all");
    }
  }
  auto r = upload(args, c.env);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("wrong-password"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    All, ExitStatuses,
    ::testing::Values(
        ExitCase{"wrong_password",
                 {"run", "--url", "URL", "--user", "alice", "--job", "j", "--output", "/nonexistent", "--", "true"},
                 {{"VARDEK_PASSWORD", "wrong-password"}},
                 1,
                 "401: Unauthorized!"},
        ExitCase{"unknown_user",
                 {"run", "--url", "URL", "--user", "carol", "--job", "j", "--output", "/nonexistent", "--", "true"},
                 {},
                 1,
                 "401: Unauthorized!"},
        ExitCase{"bad_job_name",
                 {"run", "--url", "URL", "--user", "alice", "--job", "a\x01z", "--output", "/nonexistent", "--", "true"},
                 {},
                 1,
                 "400: Bad job name provided."},
        ExitCase{"nobody_listening",
                 {"run", "--url", "DEAD", "--user", "alice", "--job", "j", "--retries", "1", "--retry-delay", "0.01",
                  "--output", "/nonexistent", "--", "true"},
                 {},
                 2,
                 "could not reach the server: cannot connect"},
        ExitCase{"no_password",
                 {"run", "--url", "URL", "--user", "alice", "--job", "j", "--", "true"},
                 {{"VARDEK_PASSWORD", ""}},
                 124,
                 "no password"},
        ExitCase{"no_url", {"run", "--user", "alice", "--job", "j", "--", "true"}, {}, 124, "no server"},
        ExitCase{"credentials_in_the_url",
                 {"run", "--url", "http://alice:wrong-password@127.0.0.1/", "--user", "alice", "--job", "j", "--", "true"},
                 {},
                 124,
                 "must not hold credentials"},
        ExitCase{"no_command", {"run", "--url", "URL", "--user", "alice", "--job", "j"}, {}, 124, "COMMAND"},
        ExitCase{"not_a_record", {"send", "--url", "URL", "--user", "alice", "JUNK"}, {}, 1,
                 "is not a build record"}),
    test_support::param_names([](const ExitCase& c) { return c.name; }));

// A loopback server that answers each connection as the test scripts it,
// written in Python so that it shares nothing with the client. An answer is
// "BEFORE||AFTER": BEFORE goes out once the request's head is read, AFTER
// once its body is; "{length}" becomes the length of AFTER's body,
// "{authorization}" the request's Authorization field and "{in:N}" the
// HTTP-date N seconds after the answer's own second. Escapes (\r, \n, \x1b) are decoded.
constexpr const char* scripted_server = R"(
import codecs, email.utils, os, re, socket, sys, time
ready, answers = sys.argv[1], sys.argv[2:]
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(8)
server.settimeout(30)
with open(ready + '.tmp', 'w') as f:
    f.write(str(server.getsockname()[1]))
os.rename(ready + '.tmp', ready)
for answer in answers:
    conn, _ = server.accept()
    conn.settimeout(30)
    data = b''
    while b'\r\n\r\n' not in data:
        data += conn.recv(65536)
    head, _, body = data.partition(b'\r\n\r\n')
    before, _, after = codecs.escape_decode(answer.encode())[0].partition(b'||')
    conn.sendall(before)
    length = int(re.search(rb'(?im)^content-length: *(\d+)', head).group(1))
    while len(body) < length:
        body += conn.recv(65536)
    authorization = re.search(rb'(?im)^authorization:[^\r]*', head).group(0)
    now = int(time.time())
    after = re.sub(rb'\{in:(\d+)\}', lambda m: email.utils.formatdate(now + int(m.group(1)), usegmt=True).encode(), after)
    after_head, _, after_body = after.replace(b'{authorization}', authorization).partition(b'\r\n\r\n')
    conn.sendall(after_head.replace(b'{length}', str(len(after_body)).encode()) + b'\r\n\r\n' + after_body)
    conn.close()
)";

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", scripted_server, dir_ / "port"};
    argv.insert(argv.end(), answers.begin(), answers.end());
    thread_ = std::thread([this, argv] { run_ = harness::run(argv); });
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = std::stoi(harness::read_file(dir_ / "port"));
  }
  ~ScriptedServer() { thread_.join(); }
  unsigned short port() const { return static_cast<unsigned short>(port_); }

 private:
  harness::TempDir dir_;
  int port_ = 0;
  harness::Run run_;
  std::thread thread_;
};

struct StrangeAnswer {
  std::string name;
  std::vector<std::string> answers;  // one per connection, for ScriptedServer
  int status;                        // of vardek-upload; 137 when killed at its first "retrying"
  std::vector<std::string> shown;    // each in its standard error
};

struct StrangeAnswers : ::testing::TestWithParam<StrangeAnswer> {};

// Interim answers, texts meant to steer a terminal or to show the
// credentials, Retry-After in both forms: the uploader reads them as
// answers and shows only what is safe.
TEST_P(StrangeAnswers, AreReadAndShownSafely) {
  const StrangeAnswer& c = GetParam();
  ScriptedServer server(c.answers);
  harness::TempDir work;
  const std::string job = "\xc3\xbc" "ber-job";
  harness::RunOptions opts{.env = {{"VARDEK_PASSWORD", kPassword}}, .unset_env = {"VARDEK_URL"}, .input = std::nullopt};
  if (c.status == 137) opts.kill_at_output = harness::RunOptions::KillAtOutput{"retrying in"};
  const auto r = harness::run({harness::binary("vardek-upload"), "run", "--url",
                               "http://127.0.0.1:" + std::to_string(server.port()), "--user", "alice", "--job", job,
                               "--output", work / "none", "--retry-delay", "0.01", "--", "true"},
                              opts);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const auto& text : c.shown) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  for (const std::string& secret : {kPassword, base::base64_encode("alice:" + kPassword)})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  EXPECT_TRUE(std::none_of(r.err.begin(), r.err.end(), [](char ch) { return ch != '\n' && (ch & 0xe0) == 0; }))
      << base::escaped(r.err);
}

INSTANTIATE_TEST_SUITE_P(
    All, StrangeAnswers,
    ::testing::Values(
        StrangeAnswer{"continue_then_created",
                      {"HTTP/1.1 100 Continue\r\n\r\n||HTTP/1.1 201 Created\r\nContent-Length: {length}\r\n\r\nStored\n"},
                      0,
                      {"of job \"\xc3\xbc" "ber-job\" (the server answered 201: Stored)"}},
        StrangeAnswer{"escapes_and_an_echo",
                      {"||HTTP/1.1 400 Bad Request\r\nContent-Length: {length}\r\n\r\n"
                       "\\x1b]0;owned\\x07\\x1b[2J\\x9b{authorization}\r\nbye\r\n"},
                      1,
                      {"400: \\027]0;owned\\007\\027[2J\\155Authorization: Basic (hidden)\\r\\nbye"}},
        StrangeAnswer{"retry_after_a_date",
                      {"||HTTP/1.1 503 Service Unavailable\r\nDate: {in:0}\r\nRetry-After: {in:2}\r\nContent-Length: 0\r\n\r\n",
                       "||HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
                      0,
                      {"retrying in 2.0 s", "(the server answered 201)"}},
        StrangeAnswer{"a_far_date_waits_a_minute",
                      {"||HTTP/1.1 503 Service Unavailable\r\nDate: {in:0}\r\nRetry-After: {in:86400}\r\nContent-Length: 0\r\n\r\n"},
                      137,
                      {"retrying in 60.0 s"}},
        StrangeAnswer{"seconds_past_any_bound",
                      {"||HTTP/1.1 503 Service Unavailable\r\nRetry-After: 99999999999999999999999\r\n"
                       "Content-Length: 0\r\n\r\n"},
                      137,
                      {"retrying in 60.0 s"}}),
    test_support::param_names([](const StrangeAnswer& c) { return c.name; }));

}  // namespace
