#pragma once
// What every handler of the web server receives, and its log sources.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model/solo5_memo.hpp"
#include "platform/base/ptime.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/sign/ed25519.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "web/login_limiter.hpp"
#include "web/readme.hpp"
#include "web/site.hpp"
#include "web/upload_slots.hpp"

namespace vardek_web {

// A request borrows a connection inside one blocking call, so the pool
// never needs more connections than the blocking pool has threads.
inline constexpr std::size_t pool_size = http::blocking_threads;

class PageCache;
namespace diffoscope {
class Service;
}

struct ServerSettings {
  std::shared_ptr<sqlite::Pool> pool;  // owns the database connections
  std::string datadir;
  std::string configdir;
  std::int64_t expired_jobs;
  std::shared_ptr<PageCache> pages;  // none: every page request computes its answer
  std::shared_ptr<model::Solo5Memo> solo5 = std::make_shared<model::Solo5Memo>();
  std::function<base::Ptime()> clock = base::now;  // the index's notion of now
  std::shared_ptr<LoginLimiter> logins = std::make_shared<LoginLimiter>();
  std::shared_ptr<ReadmeMemo> readmes = std::make_shared<ReadmeMemo>(ReadmeMemo::default_max_size);
  std::shared_ptr<UploadSlots> uploads = std::make_shared<UploadSlots>(UploadSlots::default_count);
  // The server's counters, served at /metrics; none (the default): that
  // route does not exist and answers 404 like any unknown path.
  const http::Counters* metrics = nullptr;
  // Runs diffoscope for /compare/L/R/diffoscope; none (the default): the
  // feature is off, no page links it and that route answers 404.
  std::shared_ptr<diffoscope::Service> diffoscope;
  // The operator's front page and logo; none (the default): the built-in
  // ones, and /img/site-logo answers 404.
  std::shared_ptr<const Site> site;
  // Signs the statement of every build stored; none: builds are stored
  // unsigned, no page links a statement and their routes answer 404.
  std::shared_ptr<const sign::PrivateKey> signing_key;
};

// Creates the server's log sources ("vardek-web", "vardek-web.model",
// "vardek-web.url") so that --logging-levels can name them.
void register_log_sources();
logging::Source& log_source();  // "vardek-web"

}  // namespace vardek_web
