#pragma once
// vardek-web's command line: every option in one value, declared on the
// program's CLI11 app, then turned into the server's settings and run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli/cli.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "web/diffoscope.hpp"
#include "web/page_cache.hpp"
#include "web/settings.hpp"

namespace vardek_web {

// One entry of --logging-levels: a log source ("*" for every one) and its level.
struct LogThreshold {
  std::string source;
  logging::Level level;
  friend bool operator==(const LogThreshold&, const LogThreshold&) = default;
};

// SOURCE:LEVEL entries separated by commas; "-" silences a source.
std::expected<std::vector<LogThreshold>, std::string> parse_thresholds(const std::string& text);

struct Options {
  int port = 3000;
  std::string host = "127.0.0.1";
  std::string datadir;    // the system's default unless given
  std::string configdir;  // the system's default unless given
  std::int64_t expired_jobs = 30;
  std::uint64_t max_body_size = http::Config{}.max_body_size;
  std::int64_t idle_timeout = http::Config{}.idle_timeout.count();
  std::size_t max_connections = http::default_max_connections();
  std::size_t max_connections_per_address = http::default_max_connections_per_address;
  std::vector<std::string> trusted_proxies;
  std::size_t max_uploads = UploadSlots::default_count;
  std::uint64_t page_cache_size = PageCache::default_size;
  std::uint64_t max_readme_size = ReadmeMemo::default_max_size;
  std::string influx;
  bool prometheus = false;
  diffoscope::Config diffoscope;
  std::int64_t diffoscope_timeout = diffoscope::Config{}.timeout.count();
  std::string site_config;
  std::shared_ptr<const Site> site;  // --site-config, read and checked
  std::string color = "auto";
  std::string levels;
  cli::LogOptions log;
  std::vector<LogThreshold> thresholds;  // --logging-levels, read
};

// Declares every option on `app` (and --help alone: -h is the host), each
// writing into `o`, which must outlive the parse.
void add_options(CLI::App& app, Options& o);

// Configures logging and runs the server with the parsed options until it
// is stopped; gives the exit status (2 for a database of another
// application or version).
int serve(Options& o);

}  // namespace vardek_web
