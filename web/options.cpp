/*
 * Turns the command line into a running server. add_options declares each option on the CLI11 app
 * and writes it into an Options value. Two of its checks do more than validate: --site-config
 * loads the site, and --logging-levels parses the thresholds into the same value during the parse.
 * serve then configures logging, builds ServerSettings and http::Config from the options, loads
 * the signing key and runs the server with the database and metrics devices until it stops. A key
 * that cannot be loaded ends it with status 1, and a database of another application or version
 * with status 2.
 */
#include "web/options.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "db/vardek_db.hpp"
#include "model/diffoscope_store.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/text.hpp"
#include "platform/http/forwarded.hpp"
#include "platform/http/http.hpp"
#include "web/devices.hpp"
#include "web/metrics.hpp"
#include "web/page_cache.hpp"
#include "web/routes.hpp"
#include "web/statements.hpp"

namespace vardek_web {

namespace {

std::string check_inet_addr(const std::string& text) {
  // The buffer is sized for an IPv6 address, which is large enough for either family. inet_pton
  // returns 1 only for a numeric address, so a host name is refused; an empty string tells CLI11
  // that the value passed.
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) return {};
  return "Invalid inet-addr: " + base::quoted(text);
}

// The diffoscope service of the options, or none when no program is given
// or the one given cannot be run (logged: the server runs without reports).
std::shared_ptr<diffoscope::Service> diffoscope_service(const diffoscope::Config& config, const std::string& datadir) {
  // Without a program, reports are off and no warning is logged.
  if (config.program.empty()) return nullptr;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception,
  // and access checks that this process may execute the program.
  if (!std::filesystem::is_regular_file(config.program, ec) || access(config.program.c_str(), X_OK) != 0) {
    logging::warn(log_source(), "diffoscope reports are off: {} is not an executable program",
                  base::quoted(config.program));
    return nullptr;
  }
  return std::make_shared<diffoscope::Service>(config, model::diffoscope_dir(datadir));
}

void configure_logging(const cli::LogOptions& opts, const std::vector<LogThreshold>& thresholds,
                       const std::string& color) {
  // "auto" styles the output only when stdout is a terminal. "never", and anything else, leaves it
  // plain.
  bool styled = color == "always" || (color == "auto" && isatty(STDOUT_FILENO) == 1);
  logging::Level global = cli::log_level(opts);
  // A "*" entry overrides the level from the log options, and the last one given wins. All sources
  // are set before the named ones, so the named levels are not overwritten.
  for (const auto& t : thresholds)
    if (t.source == "*") global = t.level;
  logging::set_all_levels(global);
  for (const auto& t : thresholds) {
    if (t.source == "*") continue;
    // An unknown source only prints a warning to stdout, flushed at once, and the remaining
    // thresholds are still applied.
    if (auto* src = logging::find_source(t.source)) {
      src->set_level(t.level);
    } else {
      std::printf("WARNING: %s is not a valid log source.\n", t.source.c_str());
      std::fflush(stdout);
    }
  }
  logging::set_reporter(logging::server_reporter(styled));
}

// The address to open in a browser; an IPv6 address goes in brackets.
void log_listening(const std::string& host, unsigned short port) {
  const bool v6 = host.find(':') != std::string::npos;
  logging::info(log_source(), "Listening on http://{}{}{}:{}/", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

}  // namespace

std::expected<std::vector<LogThreshold>, std::string> parse_thresholds(const std::string& text) {
  std::vector<LogThreshold> out;
  // Empty text means no thresholds, which leaves configure_logging with only the log options.
  if (text.empty()) return out;
  for (std::string_view entry : base::split(text, ',')) {
    auto parts = base::split(entry, ':');
    // Each entry must split into exactly two parts: "db:debug" passes, while "db" and "a:b:c" are
    // refused. "db:debug,*:-" gives the source "db" at the debug level and every source at Quiet.
    if (parts.size() != 2) return std::unexpected("Can't parse log threshold: " + std::string(entry));
    auto level = parts[1] == "-" ? std::optional(logging::Level::Quiet) : logging::parse_level(parts[1]);
    if (!level) return std::unexpected(base::quoted(parts[1]) + ": unknown log level");
    out.push_back({std::string(parts[0]), *level});
  }
  return out;
}

void add_options(CLI::App& app, Options& o) {
  // -h is the host.
  app.set_help_flag("--help", "Show this help message and exit.");
  // The range check keeps the later cast to unsigned short in serve from truncating the port.
  app.add_option("-p,--port", o.port, "port")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_option("-h,--host", o.host, "The address to bind the HTTP server.")
      ->option_text("INET_ADDR (absent=127.0.0.1)")
      ->check(check_inet_addr);
  // The value can come from the VARDEK_WEB_DATADIR environment variable, and the directory must
  // exist when the options are parsed.
  app.add_option("-d,--datadir", o.datadir, "data directory")
      ->option_text("DATA_DIR (absent=" + o.datadir + " or VARDEK_WEB_DATADIR env)")
      ->envname("VARDEK_WEB_DATADIR")
      ->check(cli::check_existing_directory);
  app.add_option("-c,--configdir", o.configdir, "config directory")
      ->option_text("CONFIG_DIR (absent=" + o.configdir + ")")
      ->check(cli::check_existing_directory);
  app.add_option("--expired-jobs", o.expired_jobs,
                 "Amount of days after which a job is considered to be inactive if no successful build has been "
                 "achieved (use 0 for infinite)")
      ->capture_default_str();
  app.add_option("--max-body-size", o.max_body_size,
                 "Largest request body accepted, in bytes; a larger one is answered 413 before it is read. Bodies "
                 "are streamed to disk, so the bound is on the space an upload may take, not on memory.")
      ->capture_default_str();
  // The value is in seconds, from 1 to 86400, and serve turns it into std::chrono::seconds.
  app.add_option("--idle-timeout", o.idle_timeout,
                 "Seconds a connection may stay silent: between requests, inside a request header, and between "
                 "two pieces of a body (a body arriving steadily is never cut off).")
      ->capture_default_str()
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{86400}));
  app.add_option("--max-connections", o.max_connections,
                 "Connections open at once, at most; past it the oldest idle connection (kept alive between "
                 "requests, or nothing received yet) is closed to admit a new one, which is closed as soon as it "
                 "is accepted when none is idle. The default leaves 64 of the process's descriptors for everything "
                 "else.")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  app.add_option("--max-connections-per-address", o.max_connections_per_address,
                 "Connections open at once from one remote address, at most; past it the oldest idle one from that "
                 "address makes room for a new one, which is closed as soon as it is accepted when none is idle.")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  // Each text passes http::parse_network here, so serve dereferences the parsed network without
  // testing it again.
  app.add_option("--trusted-proxy", o.trusted_proxies,
                 "A reverse proxy (an address, or a network ADDR/PREFIX; IPv4 or IPv6) whose "
                 "connections carry the client's address in Forwarded (for=) or X-Forwarded-For: the right-most hop "
                 "that is not itself a trusted proxy is the client, seen by the failed-login limit and the logs, "
                 "and the proxy's own connections are capped in all only, not per address. From other peers these "
                 "headers are ignored; a malformed one leaves the proxy's address. Repeatable; none by default.")
      ->option_text("ADDR[/PREFIX]")
      ->check([](const std::string& text) -> std::string {
        auto parsed = http::parse_network(text);
        return parsed ? std::string() : "Invalid trusted proxy: " + parsed.error();
      });
  app.add_option("--max-uploads", o.max_uploads,
                 "Uploads received at once, at most; past it an upload is answered 503 with Retry-After before "
                 "its body is read.")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  app.add_option("--page-cache-size", o.page_cache_size,
                 "Memory for rendered pages and JSON kept while the database is unchanged, in bytes; the least "
                 "recently used go first. 0 turns the cache off.")
      ->capture_default_str();
  app.add_option("--max-readme-size", o.max_readme_size,
                 "Largest README rendered from markdown on a job page, in bytes; a larger one is shown as plain text.")
      ->capture_default_str();
  // This is the same numeric check as --host. The empty default makes serve hand the metrics
  // device no collector.
  app.add_option("--influx", o.influx, "The address to send influx statistics to.")
      ->option_text("INET_ADDR")
      ->check(check_inet_addr);
  app.add_flag("--prometheus", o.prometheus,
               "Serve the operational figures (responses by status class, request durations, resource usage, "
               "log counts, allocator figures) at /metrics in the Prometheus text format. Off by default: "
               "/metrics then answers 404.");
  // The path is not checked here; diffoscope_service checks it when serve starts and turns reports
  // off when it cannot be run.
  app.add_option("--diffoscope", o.diffoscope.program,
                 "Path of the diffoscope program: with it, /compare/LEFT/RIGHT/diffoscope serves diffoscope's HTML "
                 "report of two builds' files, computed in the background and kept below the cache directory. "
                 "Without it (or when it cannot be run) reports are off.")
      ->option_text("PATH");
  // The seconds are kept apart from diffoscope::Config and copied into its timeout by serve.
  app.add_option("--diffoscope-timeout", o.diffoscope_timeout,
                 "Seconds one diffoscope run may take; then it is killed and its failure is shown for an hour.")
      ->capture_default_str()
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{86400}));
  // The bounds run from 64 MiB to 1 TiB.
  app.add_option("--diffoscope-memory", o.diffoscope.memory_bytes,
                 "Address space one diffoscope run may use, in bytes (RLIMIT_AS).")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{64} << 20, std::uint64_t{1} << 40));
  // The bounds run from 1 KiB to 4 GiB.
  app.add_option("--max-report-size", o.diffoscope.max_report_size,
                 "diffoscope's own bound on the size of a report, in bytes; a report more than twice as large plus "
                 "1 MiB is refused.")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1} << 10, std::uint64_t{1} << 32));
  app.add_option("--diffoscope-queue", o.diffoscope.queue_size,
                 "diffoscope runs waiting at most (one runs at a time); past it a request for a new report is "
                 "answered 503 with Retry-After.")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 16));
  app.add_option("--site-config", o.site_config,
                 "The operator's own front page: a file of \"title: TEXT\", \"contact: ADDRESS\" and \"logo: "
                 "FILE\" lines (a PNG or JPEG image; a path relative to the file's directory), then an empty line "
                 "and the introduction in Markdown. Without it the built-in front page is served.")
      ->option_text("FILE")
      ->check([&o](const std::string& path) -> std::string {
        auto site = load_site(path);
        if (!site) return site.error();
        o.site = std::make_shared<const Site>(std::move(*site));
        return {};
      });
  app.add_option("--color", o.color, "Colorize the output. WHEN must be one of auto, always or never.")
      ->option_text("WHEN (absent=auto)")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->group("DISPLAY OPTIONS");
  cli::add_log_options(app, o.log, "DISPLAY OPTIONS");
  app.add_option("-l,--logging-levels", o.levels,
                 "Comma-separated SOURCE:LEVEL thresholds; SOURCE is a log source or *, LEVEL one of quiet, app, "
                 "error, warning, info, debug or -")
      ->option_text("LEVEL")
      ->envname("LOGGING_LEVELS")
      ->check([&o](const std::string& text) -> std::string {
        auto parsed = parse_thresholds(text);
        if (!parsed) return parsed.error();
        o.thresholds = std::move(*parsed);
        return {};
      })
      ->group("DISPLAY OPTIONS");

}

int serve(Options& o) {
  // Logging is configured first, so messages from the later steps, such as the diffoscope warning,
  // already follow the thresholds.
  configure_logging(o.log, o.thresholds, o.color);
  o.diffoscope.timeout = std::chrono::seconds(o.diffoscope_timeout);
  ServerSettings settings{
      .pool = nullptr,
      .datadir = o.datadir,
      .configdir = o.configdir,
      .expired_jobs = o.expired_jobs,
      .pages = o.page_cache_size == 0 ? nullptr : std::make_shared<PageCache>(o.page_cache_size),
      .readmes = std::make_shared<ReadmeMemo>(o.max_readme_size),
      .uploads = std::make_shared<UploadSlots>(o.max_uploads),
      .diffoscope = diffoscope_service(o.diffoscope, o.datadir),
      .site = o.site,
  };
  // The key is loaded before any server exists. When it cannot be loaded, serve prints the reason
  // to stderr and returns 1.
  auto key = signing_key(o.configdir);
  if (!key) {
    std::fprintf(stderr, "vardek-web: %s\n", model::error_text(key.error()).c_str());
    return 1;
  }
  settings.signing_key = std::move(*key);
  http::Config cfg;
  cfg.host = o.host;
  // The value is already within 0..65535 from the range check on --port.
  cfg.port = static_cast<unsigned short>(o.port);
  cfg.max_body_size = o.max_body_size;
  cfg.idle_timeout = std::chrono::seconds(o.idle_timeout);
  cfg.max_connections = o.max_connections;
  cfg.max_connections_per_address = o.max_connections_per_address;
  for (const auto& text : o.trusted_proxies) cfg.trusted_proxies.push_back(*http::parse_network(text));
  http::Server server(cfg);
  // The server's counters reach the settings only with --prometheus.
  if (o.prometheus) settings.metrics = &server.counters();
  std::vector<http::Device> devices{database_device(settings)};
  // An empty --influx becomes none, and the metrics device then does nothing.
  devices.push_back(metrics::device(o.influx.empty() ? std::nullopt : std::optional(o.influx)));
  try {
    // run blocks until the server stops. The callback logs the port it is given, which is not
    // necessarily o.port.
    server.run(std::move(devices), middleware(settings), handler(settings),
               [&o](unsigned short bound) { log_listening(o.host, bound); });
  } catch (const WrongVersion& w) {
    // The same application id means only the version differs. Otherwise, the id is shown as a
    // 32-bit unsigned value.
    if (w.application_id == vardek_db::application_id)
      std::fprintf(stderr, "Wrong database version: %llu, expected %llu",
                   static_cast<unsigned long long>(w.version),
                   static_cast<unsigned long long>(vardek_db::current_version));
    else
      std::fprintf(stderr, "Wrong database application id: %lu, expected %lu",
                   static_cast<unsigned long>(static_cast<std::uint32_t>(w.application_id)),
                   static_cast<unsigned long>(vardek_db::application_id));
    // Neither message ends with a newline, so stderr is flushed by hand before returning 2.
    std::fflush(stderr);
    return 2;
  }
  return cli::exit_ok;
}

}  // namespace vardek_web
