/*
 * Command-line front end with four subcommands besides help: run builds and uploads the record,
 * record builds and writes the record to a file or standard output, send checks and uploads such a
 * file, and binary uploads one file to a job and platform. Options fill ConnectionOptions and
 * BuildOptions, which become a Connection and a RetryPolicy for upload. upload drives send with a
 * progress bar and maps the outcome to an exit code. With a signing key, run and send follow a
 * stored upload with a DSSE-signed statement of the build's output digests. The password is read
 * before any build runs and then removed from the environment.
 */
#include "upload/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/error.hpp"
#include "model/outputs.hpp"
#include "model/statement.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sign/dsse.hpp"
#include "platform/base/uuid.hpp"
#include "platform/cli/cli.hpp"
#include "platform/process/process.hpp"
#include "records/stream.hpp"
#include "upload/client.hpp"
#include "upload/command.hpp"
#include "upload/progress.hpp"
#include "upload/record.hpp"
#include "url/pct.hpp"
#include "url/url.hpp"

namespace upload {

namespace {

namespace fs = std::filesystem;

// 4 KiB for the password file and 64 MiB for the script, matching the texts of their errors.
constexpr std::size_t max_password_file = 4096;
constexpr std::uint64_t max_script_file = 64ull << 20;

// Where and how to upload, as given on the command line.
struct ConnectionOptions {
  std::string url;
  std::string user;
  std::string password_file;
  std::string ca_file;
  int retries = 5;
  double retry_delay = 1;
  int timeout = 60;
  std::string signing_key;  // PEM private key: sign a statement of the build
};

// What a build record is made of, as given on the command line.
struct BuildOptions {
  std::string job;
  std::string platform = "no-platform";
  std::string output = "output";
  std::string script_file;
  std::vector<std::string> command;
};

void note(const std::string& text) { fmt::print(stderr, "vardek-upload: {}\n", text); }

void add_connection_options(CLI::App& app, ConnectionOptions& o, std::vector<cli::EnvFallback>& fallbacks) {
  const std::string group = "Connection";
  auto* url = app.add_option("--url", o.url, "The server's URL, http:// or https://.")
                  ->option_text("URL (absent=VARDEK_URL env)")
                  ->group(group);
  // Registers VARDEK_URL as the URL's environment source for cli::apply_environment.
  fallbacks.push_back({url, "VARDEK_URL", [](const std::string&) { return std::string(); },
                       [&o](const std::string& v) { o.url = v; }});
  app.add_option("--user", o.user, "The uploading user's name.")->required()->group(group);
  app.add_option("--password-file", o.password_file,
                 "A file whose first line is the password (absent: the VARDEK_PASSWORD variable).")
      ->check(CLI::ExistingFile)
      ->group(group);
  app.add_option("--ca-file", o.ca_file, "PEM certificates of the CA to trust for HTTPS, instead of the system's.")
      ->check(CLI::ExistingFile)
      ->group(group);
  // Each number is range-checked at parse time, so retry_policy and connection can convert it
  // without further checks.
  app.add_option("--retries", o.retries, "Attempts after the first on connection failures, time-outs and 5xx.")
      ->capture_default_str()
      ->check(CLI::Range(0, 100))
      ->group(group);
  app.add_option("--retry-delay", o.retry_delay, "Seconds before the first retry; each next one doubles it, with jitter.")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0))
      ->group(group);
  app.add_option("--timeout", o.timeout, "Seconds a connection may make no progress.")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400))
      ->group(group);
}

// --signing-key, of the commands that upload a build record.
void add_signing_option(CLI::App& app, ConnectionOptions& o) {
  app.add_option("--signing-key", o.signing_key,
                 "An Ed25519 private key (PEM, PKCS#8) registered for the user: a signed statement of the build's "
                 "outputs is sent after the upload.")
      ->check(CLI::ExistingFile)
      ->group("Connection");
}

// The key of --signing-key, read before the build runs so that a bad key
// costs no build.
std::optional<sign::PrivateKey> signing_key(const ConnectionOptions& o) {
  // With no --signing-key, no statement is signed or sent.
  if (o.signing_key.empty()) return std::nullopt;
  auto pem = files::read_all(o.signing_key);
  if (!pem) throw cli::UsageError("--signing-key: " + pem.error());
  auto key = sign::PrivateKey::from_pem(*pem);
  if (!key) throw cli::UsageError("--signing-key: " + key.error());
  return std::move(*key);
}

void add_build_options(CLI::App& app, BuildOptions& o) {
  app.add_option("--job", o.job, "The job the build belongs to.")->required();
  app.add_option("--platform", o.platform, "The platform it was built on.")->capture_default_str();
  app.add_option("--output", o.output, "The directory whose regular files become the build's artifacts.")
      ->capture_default_str();
  app.add_option("--script", o.script_file, "A file to record as the build script (absent: the command line).")
      ->check(CLI::ExistingFile);
  app.add_option("COMMAND", o.command, "The build command and its arguments, after --.")->required();
}

// A password file gives its first line without a trailing CR: "abc\r\nrest" gives "abc". Without a
// file, VARDEK_PASSWORD must be set and non-empty.
std::string read_password(const ConnectionOptions& o) {
  if (!o.password_file.empty()) {
    std::ifstream in(o.password_file, std::ios::binary);
    // One byte more than the limit is read, so a larger file is detected without reading all of
    // it.
    std::string text(max_password_file + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) throw cli::UsageError("cannot read the password file " + base::quoted_utf8(o.password_file));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_password_file) throw cli::UsageError("the password file is larger than 4 KiB");
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  }
  const char* env = std::getenv("VARDEK_PASSWORD");
  if (env == nullptr || *env == '\0') throw cli::UsageError("no password: set VARDEK_PASSWORD or give --password-file");
  return env;
}

// The URL is parsed first and the password read last, so a bad URL costs no password read.
Connection connection(const ConnectionOptions& o) {
  if (o.url.empty()) throw cli::UsageError("no server: give --url or set VARDEK_URL");
  auto c = parse_url(o.url);
  if (!c) throw cli::UsageError("--url: " + model::error_text(c.error()));
  c->user = o.user;
  c->password = read_password(o);
  c->ca_file = o.ca_file;
  c->timeout = std::chrono::seconds(o.timeout);
  return std::move(*c);
}

RetryPolicy retry_policy(const ConnectionOptions& o, bool idempotent) {
  RetryPolicy p;
  p.retries = o.retries;
  // Seconds become whole milliseconds: 0.25 gives 250 ms and 0.0001 gives 0. max_delay keeps its
  // default.
  p.first_delay = std::chrono::milliseconds(static_cast<std::int64_t>(o.retry_delay * 1000));
  p.idempotent = idempotent;
  return p;
}

// Stored, refused and unreachable map to exit 0, 1 and 2, as the manual footer states.
int report(const Sent& sent, const std::string& what) {
  switch (sent.outcome) {
    case Outcome::Stored:
      note(fmt::format("stored {} ({})", what, sent.message));
      return exit_stored;
    case Outcome::Refused:
      note("not stored: " + sent.message);
      return exit_refused;
    case Outcome::Unreachable:
      note("could not reach the server: " + sent.message);
      return exit_unreachable;
  }
  return cli::exit_internal;
}

// Each retry note clears the bar first, so the note is not printed over a half-drawn bar.
int upload(const Connection& c, const std::string& target, Body& body, const RetryPolicy& policy,
           const std::string& what) {
  ProgressBar bar(stderr);
  const Sent sent = send(
      c, target, body, policy, [&](std::uint64_t done, std::uint64_t total) { bar.update(done, total); },
      [&](const std::string& text) {
        bar.clear();
        note(text);
      });
  bar.clear();
  return report(sent, what);
}

// The size is checked before reading; if the file shrinks meanwhile, the text is cut to what was
// actually read.
std::string read_script(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw cli::UsageError("--script: cannot read " + base::quoted_utf8(path) + ": " + ec.message());
  if (size > max_script_file) throw cli::UsageError("--script: the file is larger than 64 MiB");
  std::ifstream in(path, std::ios::binary);
  std::string text(size, '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string build_name(const vardek::exec& head) {
  return fmt::format("build {} of job {}", base::to_string(head.uuid), base::quoted_utf8(head.job.name));
}

// A build's record, ready to send, the words that name it, and what a
// statement of it says.
struct Built {
  Body body;
  std::string name;
  vardek::exec head;  // without data
  std::vector<OutputFile> files;
};

// Runs the build and gathers its record, or the error that leaves nothing to upload.
model::Result<Built> build(const BuildOptions& o, int echo_fd) {
  // Without --script, the command line quoted for a shell, with a closing newline, is recorded as
  // the script.
  const std::string script = o.script_file.empty() ? process::shell_command_line(o.command) + "\n" : read_script(o.script_file);
  // The times, result and console are placeholders until run_command has finished.
  vardek::exec head{
      .job = {.name = o.job, .platform = o.platform, .script = script},
      .uuid = base::uuid_v4(),
      .console = {},
      .start = {},
      .finish = {},
      .result = vardek::Exited{0},
      .data = {},
  };
  CommandRun run = run_command(o.command, {.echo_fd = echo_fd});
  head.start = run.start;
  head.finish = run.finish;
  head.result = std::move(run.result);
  head.console = std::move(run.console);
  note(fmt::format("build {} {}", base::to_string(head.uuid), vardek::pp_execution_result(head.result)));
  // Outputs are collected only after the command has ended.
  auto files = VK_TRY(collect_outputs(o.output));
  return Built{Body::record(head, files), build_name(head), head, files};
}

// Writes the record to `dest` ("-": standard output) through a temporary
// file beside it, which goes on any failure.
model::Result<void> write_record(Body& body, const std::string& dest) {
  if (dest == "-") return write_body(body, STDOUT_FILENO);
  const std::string temporary = fmt::format("{}.tmp-{}", dest, ::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return model::message(fmt::format("cannot create {}: {}", base::quoted_utf8(temporary), std::strerror(errno)));
  auto written = write_body(body, fd);
  if (written && ::fsync(fd) != 0) written = model::message(fmt::format("cannot write {}: {}", base::quoted_utf8(temporary), std::strerror(errno)));
  // A close error is reported only when nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && written) written = model::message(fmt::format("cannot write {}: {}", base::quoted_utf8(temporary), std::strerror(errno)));
  if (written && ::rename(temporary.c_str(), dest.c_str()) != 0)
    written = model::message(fmt::format("cannot rename to {}: {}", base::quoted_utf8(dest), std::strerror(errno)));
  if (!written) ::unlink(temporary.c_str());
  return written;
}

// Every local failure (build, output, record or signing) exits with the refusal code 1.
int fail(const model::Error& e) {
  note(model::error_text(e));
  return exit_refused;
}

// The head of a recorded build, checked by decoding the whole file as the
// server would; file contents pass through without being held, hashed
// when a statement is to be signed.
class HeadOnly final : public vardek::asn::ExecSink {
 public:
  // hash is set only when a statement is to be signed; without it no file is hashed.
  explicit HeadOnly(bool hash) : hash_(hash) {}
  bool head(vardek::exec&& h) override {
    head_ = std::move(h);
    return true;
  }
  bool file_begin(std::string&& path, std::uint64_t) override {
    // Paths that model::not_interesting matches are not hashed: current_ stays empty, and their
    // data passes through unseen.
    if (hash_ && !model::not_interesting(path)) current_.emplace(std::move(path), std::make_unique<base::Sha256>());
    return true;
  }
  bool file_data(std::string_view piece) override {
    if (current_) current_->second->update(piece);
    return true;
  }
  bool file_end() override {
    if (current_) artifacts_.push_back({current_->first, current_->second->finish(), 0});
    current_.reset();
    return true;
  }
  // Filled by head() and read after decoding by send_statement and build_name.
  vardek::exec head_;
  std::vector<representation::file> artifacts_;

 private:
  bool hash_;
  // The file being decoded and its running hash, present only between file_begin and file_end for
  // a hashed file.
  std::optional<std::pair<std::string, std::unique_ptr<base::Sha256>>> current_;
};

// The whole file is decoded before any upload, so a damaged record fails locally with exit 1
// instead of being sent.
model::Result<HeadOnly> check_record(const std::string& path, std::uint64_t size, bool hash) {
  HeadOnly sink(hash);
  vardek::asn::ExecDecoder decoder(sink, size, 256ull << 20);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(1 << 18);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (auto fed = decoder.feed({piece.data(), n}); !fed)
      return model::message(fmt::format("{} is not a build record: {}", base::quoted_utf8(path), fed.error().text));
  }
  if (in.bad()) return model::message(fmt::format("cannot read {}", base::quoted_utf8(path)));
  if (auto done = decoder.finish(); !done)
    return model::message(fmt::format("{} is not a build record: {}", base::quoted_utf8(path), done.error().text));
  return sink;
}

// After a stored upload: the statement of the build signed with the
// builder's key, posted beside the server's. A refusal is exit 1 with the
// server's reason; the build stays stored.
int send_statement(const Connection& c, const ConnectionOptions& o, const sign::PrivateKey& key,
                   const vardek::exec& head, const std::vector<representation::file>& artifacts) {
  // The statement names the build's head, the uploading user and the artifact digests, signed as a
  // DSSE envelope.
  auto envelope =
      sign::dsse::sign(key, model::statement::payload_type, model::statement::payload(head, c.user, artifacts));
  if (!envelope) return fail(model::Msg{envelope.error()});
  Body body = Body::text(std::move(*envelope));
  // The job name is percent-encoded as one path segment, so a slash in it cannot split the route.
  const std::vector<url::Value> place = {url::pct::encode(head.job.name, url::pct::segment_chars), head.uuid};
  // Treated as idempotent, so a retry after the whole body went out is allowed.
  return upload(c, c.base_path + url::build(url::post_attestation, place), body, retry_policy(o, true),
                "the signed statement of " + build_name(head));
}

std::string manual_footer() {
  return cli::manual_footer(
      "  0 the build was stored; 1 it was refused (the server's text is shown) or could not be read;\n"
      "  2 the server could not be reached, or failed, within the retries; 124 on command line errors;\n"
      "  125 on unexpected internal errors (bugs).",
      {{"VARDEK_URL", "--url"}, {"VARDEK_PASSWORD", "--password-file"}});
}

}  // namespace

int run_command_line(int argc, char** argv) {
  // A server that closes the connection must not end the process: the
  // failed write is reported and retried.
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Runs builds and uploads their records to vardek-web", "vardek-upload"};
  // Zero or one subcommand; none shows the manual.
  app.require_subcommand(0, 1);
  app.footer(manual_footer());
  CLI::App* help = app.add_subcommand("help", "Shows the manual of the program or of one command");
  std::string topic;
  help->add_option("COMMAND", topic, "Command to get help on");

  std::vector<cli::EnvFallback> fallbacks;
  ConnectionOptions conn;
  BuildOptions build_opts;
  // record writes to standard output unless --dest is given.
  std::string dest = "-";
  std::string record_file;
  std::string binary_file, binary_name;

  CLI::App* run = app.add_subcommand("run", "Runs the build command and uploads its record");
  add_build_options(*run, build_opts);
  add_connection_options(*run, conn, fallbacks);
  add_signing_option(*run, conn);

  CLI::App* record = app.add_subcommand("record", "Runs the build command and writes its record to a file");
  add_build_options(*record, build_opts);
  record->add_option("--dest", dest, "Where the record goes; - is standard output.")->capture_default_str();

  CLI::App* send_cmd = app.add_subcommand("send", "Uploads a record written by record");
  send_cmd->add_option("FILE", record_file, "The record.")->required()->check(CLI::ExistingFile);
  add_connection_options(*send_cmd, conn, fallbacks);
  add_signing_option(*send_cmd, conn);

  CLI::App* binary = app.add_subcommand("binary", "Uploads one binary built by hand to its job and platform");
  binary->add_option("--job", build_opts.job, "The job.")->required();
  binary->add_option("--platform", build_opts.platform, "The platform.")->required();
  binary->add_option("--name", binary_name, "The binary's file name on the server (absent: FILE's own name).");
  binary->add_option("FILE", binary_file, "The binary.")->required()->check(CLI::ExistingFile);
  add_connection_options(*binary, conn, fallbacks);
  for (CLI::App* sub : {run, record, send_cmd, binary}) sub->footer(manual_footer());

  return cli::run(app, argc, argv, [&]() -> int {
    if (app.get_subcommands().empty() || help->parsed()) return cli::show_manual(app, topic, "Unknown command: ");
    if (record->parsed()) {
      // A record is binary data, so record refuses to write it to a terminal.
      if (dest == "-" && ::isatty(STDOUT_FILENO)) throw cli::UsageError("--dest: will not write a record to a terminal");
      // The build's own output goes to standard error when the record takes standard output.
      auto built = build(build_opts, dest == "-" ? STDERR_FILENO : STDOUT_FILENO);
      if (!built) return fail(built.error());
      if (auto written = write_record(built->body, dest); !written) return fail(written.error());
      return exit_stored;
    }
    // record needs no server, so the environment fallbacks and the password are only handled past
    // this point.
    cli::apply_environment(fallbacks);
    // connection reads VARDEK_PASSWORD, so it must run before unsetenv.
    const Connection c = connection(conn);
    // The build must not see the uploader's secret.
    ::unsetenv("VARDEK_PASSWORD");
    // The key is loaded before any build, so a bad key fails before the build runs.
    const std::optional<sign::PrivateKey> key = signing_key(conn);
    if (run->parsed()) {
      auto built = build(build_opts, STDOUT_FILENO);
      if (!built) return fail(built.error());
      // Hashed before the upload: the files are what the record carries.
      auto artifacts = key ? artifact_digests(built->files) : model::Result<std::vector<representation::file>>{};
      if (!artifacts) return fail(artifacts.error());
      const int stored =
          upload(c, c.base_path + url::build(url::upload), built->body, retry_policy(conn, true), built->name);
      // The statement is sent only after the record was stored, and only with a key.
      if (stored != exit_stored || !key) return stored;
      return send_statement(c, conn, *key, built->head, *artifacts);
    }
    if (send_cmd->parsed()) {
      std::error_code ec;
      const auto size = fs::file_size(record_file, ec);
      if (ec) return fail(model::Msg{fmt::format("cannot read {}: {}", base::quoted_utf8(record_file), ec.message())});
      // Hashing during the check is needed only when a statement will be signed.
      auto checked = check_record(record_file, size, key.has_value());
      if (!checked) return fail(checked.error());
      Body body = Body::file({.path = record_file, .source = record_file, .size = size});
      const int stored =
          upload(c, c.base_path + url::build(url::upload), body, retry_policy(conn, true), build_name(checked->head_));
      if (stored != exit_stored || !key) return stored;
      return send_statement(c, conn, *key, checked->head_, checked->artifacts_);
    }
    std::error_code ec;
    const auto size = fs::file_size(binary_file, ec);
    if (ec) return fail(model::Msg{fmt::format("cannot read {}: {}", base::quoted_utf8(binary_file), ec.message())});
    // Without --name, the file's own base name is used on the server.
    const std::string name = binary_name.empty() ? fs::path(binary_file).filename().string() : binary_name;
    // The route prints its texts as given: each is encoded for its place first.
    const std::vector<url::Value> place = {url::pct::encode(build_opts.job, url::pct::segment_chars),
                                           url::pct::encode(build_opts.platform, url::pct::segment_chars)};
    // The binary's name goes into the query, encoded as a query value.
    const std::string target = c.base_path + url::build(url::upload_binary, place) +
                               "?binary_name=" + url::pct::encode(name, url::pct::query_value_chars);
    Body body = Body::file({.path = name, .source = binary_file, .size = size});
    // The manual endpoint makes a new build for each request: no retry once the body went out.
    return upload(c, target, body, retry_policy(conn, false), "the binary " + base::quoted_utf8(name));
  });
}

}  // namespace upload
