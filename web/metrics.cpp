/*
 * Gathers the process's own figures as influx::Measurement sources and serves them two ways:
 * response counts by status class, logged warnings and errors, resource usage from getrusage and
 * /proc, and malloc's summary. prometheus_page encodes them on request as Prometheus families,
 * naming each field through the export tables. device() can also start a task that connects to an
 * Influx collector and, each report period, writes a report of the same sources as registered by
 * register_sources. The task's state lives in a shared Reporter held both by the coroutine and by
 * the device's release, which marks it cancelled and closes its socket and timer.
 */
#include "web/metrics.hpp"

#include "platform/base/try.hpp"
#include "platform/fs/fs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/log/log.hpp"

namespace metrics {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Signed kernel fields that come out negative become 0, so they fit the unsigned fields.
std::uint64_t non_negative(long v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// For example, 2 s and 500000 µs give 2500000 microseconds.
std::uint64_t microseconds(const timeval& tv) {
  return non_negative(tv.tv_sec) * 1'000'000 + non_negative(tv.tv_usec);
}

// The numeric entries of /proc/PID/stat after the command name, which is
// in parentheses and may itself contain spaces and parentheses.
// Entry k of proc(5) (counting from 1) is at index k - 3.
std::expected<std::vector<std::uint64_t>, std::string> proc_stat(int pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  auto read = files::read_all(path);
  if (!read) return std::unexpected(files::path_and_reason(read.error()));
  const std::string& text = *read;
  // The last ')' ends the command name, since the name itself may hold ')'; the numbers start two
  // characters later, past the space.
  auto close_paren = text.rfind(')');
  // A ')' with nothing after it but one character is refused as well.
  if (close_paren == std::string::npos || close_paren + 2 >= text.size())
    return std::unexpected(fmt::format("{}: unexpected contents", path));
  std::vector<std::uint64_t> entries;
  std::string_view rest = std::string_view(text).substr(close_paren + 2);
  while (!rest.empty()) {
    auto end = rest.find_first_of(" \n");
    std::string_view word = rest.substr(0, end);
    std::uint64_t value = 0;
    // The state letter is the only non-number; it is kept as 0.
    std::from_chars(word.data(), word.data() + word.size(), value);
    entries.push_back(value);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
  }
  // Twenty-five entries reach proc(5) entry 27, the highest that tsize needs; later entries that
  // are absent read as 0 through `entry`.
  if (entries.size() < 25) return std::unexpected(fmt::format("{}: unexpected contents", path));
  return entries;
}

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // Seconds and nanoseconds are combined into one double.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::expected<std::vector<influx::Field>, std::string> read_rusage(int pid) {
  struct rusage ru {};
  // getrusage reports the calling process, while the /proc figures come from `pid`; every caller
  // here passes getpid().
  if (getrusage(RUSAGE_SELF, &ru) != 0) return std::unexpected(fmt::format("getrusage: {}", std::strerror(errno)));
  auto stat = VK_TRY(proc_stat(pid));
  // The index check makes an entry past the end read as 0; every k used here is at least 14, so k
  // - 3 does not wrap.
  auto entry = [&](std::size_t k) -> std::uint64_t { return k - 3 < stat.size() ? stat[k - 3] : 0; };
  // sysconf returns -1 on failure; clamping to 1 keeps the divisions below from dividing by zero.
  const auto ticks = static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_CLK_TCK)));
  const auto page = static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_PAGESIZE)));
  // Rounds up to whole pages: with 4096-byte pages, bounds 4096 and 12289 span 8193 bytes, and
  // (8193 + 4095) / 4096 gives 3.
  auto pages = [page](std::uint64_t start, std::uint64_t end) {
    return end > start ? (end - start + page - 1) / page : 0;
  };
  // The start time counts clock ticks since boot; the report gives seconds
  // since the epoch.
  double boot = seconds(CLOCK_REALTIME) - seconds(CLOCK_BOOTTIME);
  // For example, at 100 ticks per second an entry 22 of 50000 puts the start 500 s after boot.
  double started = boot + static_cast<double>(entry(22)) / static_cast<double>(ticks);
  // A start before the epoch is clamped to 0, and the fraction of a second is dropped.
  auto start = static_cast<std::uint64_t>(std::max(0.0, started));
  // The field names are the `field` column of rusage_exports. For runtime, 150 user ticks plus 100
  // kernel ticks at 100 per second give 250 * 1000000 / 100 = 2500000 µs.
  return std::vector<influx::Field>{
      {"utime", microseconds(ru.ru_utime)},
      {"stime", microseconds(ru.ru_stime)},
      {"maxrss", non_negative(ru.ru_maxrss)},
      {"ixrss", non_negative(ru.ru_ixrss)},
      {"idrss", non_negative(ru.ru_idrss)},
      {"isrss", non_negative(ru.ru_isrss)},
      {"minflt", non_negative(ru.ru_minflt)},
      {"majflt", non_negative(ru.ru_majflt)},
      {"nswap", non_negative(ru.ru_nswap)},
      {"inblock", non_negative(ru.ru_inblock)},
      {"outblock", non_negative(ru.ru_oublock)},
      {"msgsnd", non_negative(ru.ru_msgsnd)},
      {"msgrcv", non_negative(ru.ru_msgrcv)},
      {"nsignals", non_negative(ru.ru_nsignals)},
      {"nvcsw", non_negative(ru.ru_nvcsw)},
      {"nivcsw", non_negative(ru.ru_nivcsw)},
      {"vsize", entry(23)},                    // bytes
      {"rss", entry(24)},                      // pages
      {"tsize", pages(entry(26), entry(27))},  // pages, from the text segment's bounds
      {"dsize", pages(entry(45), entry(46))},  // pages, from the data segment's bounds
      {"ssize", 0},                            // Linux's stat entry has no stack size
      {"runtime", (entry(14) + entry(15)) * 1'000'000 / ticks},  // CPU microseconds
      {"cow", 0},                              // Linux does not count copy-on-write faults apart
      {"start", start},
  };
}

// The reporting task's state, shared by the task and the device's release.
struct Reporter {
  // The socket and timer are bound to the strand, so the loop's operations on them run one at a
  // time.
  Reporter(asio::io_context& context, tcp::endpoint endpoint, Options opts)
      : strand(asio::make_strand(context)),
        collector(std::move(endpoint)),
        where(fmt::format("{}:{}", collector.address().to_string(), collector.port())),
        options(opts),
        socket(strand),
        timer(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  tcp::endpoint collector;
  std::string where;  // address:port, for the warnings
  Options options;
  // The sources each report gathers; device() fills them with register_sources before the task is
  // spawned.
  influx::Registry sources;
  tcp::socket socket;
  asio::steady_timer timer;
  // Checked after each await, so a task resumed after release stops without touching the socket
  // again.
  std::atomic<bool> cancelled{false};
};

// The wait's error is kept in the tuple rather than thrown, so a cancelled wait returns like an
// expired one and the loop checks `cancelled` itself.
asio::awaitable<void> pause(Reporter& r, std::chrono::milliseconds period) {
  r.timer.expires_after(period);
  co_await r.timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<boost::system::error_code> connect(Reporter& r) {
  boost::system::error_code ec;
  // The socket's family follows the address: IPv6 for ::1, IPv4 for 127.0.0.1.
  r.socket.open(r.collector.protocol(), ec);
  if (!ec) std::tie(ec) = co_await r.socket.async_connect(r.collector, asio::as_tuple(asio::use_awaitable));
  // Closing on failure leaves is_open() false, which tells report_loop to connect again on its
  // next round.
  if (ec) {
    boost::system::error_code ignored;
    r.socket.close(ignored);
  }
  co_return ec;
}

// Connects (retrying every retry period while the collector is unreachable)
// and writes one report per report period. A failed report is not resent:
// the counters are cumulative, so the next report loses nothing.
asio::awaitable<void> report_loop(std::shared_ptr<Reporter> r) {
  while (!r->cancelled) {
    if (!r->socket.is_open()) {
      auto ec = co_await connect(*r);
      // Release may have come during the connect; the Reporter stays alive through this
      // shared_ptr, but the task ends here.
      if (r->cancelled) co_return;
      if (ec) {
        logging::warn(logging::default_source(), "failed to connect to influx {}: {}", r->where, ec.message());
        co_await pause(*r, r->options.retry_period);
        continue;
      }
    }
    // One write of one text, so that two reports never interleave.
    std::string text = influx::report(global_tags(), r->sources);
    // The written count is not used: async_write finishes the whole text or reports an error.
    auto [ec, written] = co_await asio::async_write(r->socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (r->cancelled) co_return;
    if (ec) {
      logging::warn(logging::default_source(), "failed to write to influx {}: {}", r->where, ec.message());
      boost::system::error_code ignored;
      // Closing the socket makes the next round reconnect before the next report.
      r->socket.close(ignored);
    }
    // The loop pauses one report period whether the write succeeded or failed.
    co_await pause(*r, r->options.report_period);
  }
}

// Devices are released after the server's threads have left the context,
// so the task's socket and timer can be touched here directly. The task's
// pending wait is then never resumed and goes with the context.
void cancel(Reporter& r) {
  // The flag is set before closing, so an operation that completes with an error sees it and
  // returns without logging.
  r.cancelled = true;
  boost::system::error_code ignored;
  r.socket.close(ignored);
  r.timer.cancel();
}

// How one field of a source is exported: its family's name, type and help.
struct Exported {
  std::string_view field;
  std::string_view name;
  prometheus::Type type;
  std::string_view help;
};

using enum prometheus::Type;

// Counters carry the _total suffix and unit-bearing names end in their unit, following the
// Prometheus naming convention.
constexpr Exported rusage_exports[] = {
    {"utime", "vardek_rusage_utime_microseconds_total", Counter, "CPU time spent in user mode, in microseconds."},
    {"stime", "vardek_rusage_stime_microseconds_total", Counter, "CPU time spent in the kernel, in microseconds."},
    {"maxrss", "vardek_rusage_maxrss_kibibytes", Gauge, "Largest resident set size so far, in KiB."},
    {"ixrss", "vardek_rusage_ixrss", Gauge, "Integral shared memory size (0 on Linux)."},
    {"idrss", "vardek_rusage_idrss", Gauge, "Integral unshared data size (0 on Linux)."},
    {"isrss", "vardek_rusage_isrss", Gauge, "Integral unshared stack size (0 on Linux)."},
    {"minflt", "vardek_rusage_minflt_total", Counter, "Page faults served without I/O."},
    {"majflt", "vardek_rusage_majflt_total", Counter, "Page faults that needed I/O."},
    {"nswap", "vardek_rusage_nswap_total", Counter, "Swaps (0 on Linux)."},
    {"inblock", "vardek_rusage_inblock_total", Counter, "Block input operations."},
    {"outblock", "vardek_rusage_outblock_total", Counter, "Block output operations."},
    {"msgsnd", "vardek_rusage_msgsnd_total", Counter, "IPC messages sent (0 on Linux)."},
    {"msgrcv", "vardek_rusage_msgrcv_total", Counter, "IPC messages received (0 on Linux)."},
    {"nsignals", "vardek_rusage_nsignals_total", Counter, "Signals received (0 on Linux)."},
    {"nvcsw", "vardek_rusage_nvcsw_total", Counter, "Voluntary context switches."},
    {"nivcsw", "vardek_rusage_nivcsw_total", Counter, "Involuntary context switches."},
    {"vsize", "vardek_rusage_vsize_bytes", Gauge, "Virtual memory size, in bytes."},
    {"rss", "vardek_rusage_rss_pages", Gauge, "Resident set size, in pages."},
    {"tsize", "vardek_rusage_tsize_pages", Gauge, "Size of the text segment, in pages."},
    {"dsize", "vardek_rusage_dsize_pages", Gauge, "Size of the data segment, in pages."},
    {"ssize", "vardek_rusage_ssize_pages", Gauge, "Stack size, in pages (not measured on Linux: 0)."},
    {"runtime", "vardek_rusage_runtime_microseconds_total", Counter, "CPU time of the process, in microseconds."},
    {"cow", "vardek_rusage_cow_total", Counter, "Copy-on-write faults (not counted apart on Linux: 0)."},
    {"start", "vardek_rusage_start_seconds", Gauge, "Start of the process, in seconds since the epoch."},
};

// The names match the fields gc() fills; the fields malloc has no counterpart for are always 0
// there.
constexpr Exported gc_exports[] = {
    {"minor_collections", "vardek_gc_minor_collections_total", Counter, "Minor collections (none with malloc: 0)."},
    {"major_collections", "vardek_gc_major_collections_total", Counter, "Major collections (none with malloc: 0)."},
    {"heap_words", "vardek_gc_heap_words", Gauge, "The allocator's heap, mapped chunks included, in words."},
    {"live_words", "vardek_gc_live_words", Gauge, "Memory in use, mapped chunks included, in words."},
    {"live_blocks", "vardek_gc_live_blocks", Gauge, "Blocks in use (not counted by malloc: 0)."},
    {"free_words", "vardek_gc_free_words", Gauge, "Free memory in the heap, in words."},
    {"fragments", "vardek_gc_fragments", Gauge, "Small freed chunks not yet merged back, in words."},
    {"compactions", "vardek_gc_compactions_total", Counter, "Compactions (none with malloc: 0)."},
    {"top_heap_words", "vardek_gc_top_heap_words", Gauge, "Largest heap so far (not measured: 0)."},
    {"stack_size", "vardek_gc_stack_size", Gauge, "Stack size (not measured: 0)."},
    {"forced_major_collections", "vardek_gc_forced_major_collections_total", Counter,
     "Forced major collections (none with malloc: 0)."},
    {"live_stacks_words", "vardek_gc_live_stacks_words", Gauge, "Stacks in use (not measured: 0)."},
};

// Each field of `m` as a family of its own, named by `exports`. A field
// the table does not know would be a figure the Influx reporter sends and
// the page leaves out: it is exported as a gauge under its source's prefix.
void add_fields(std::vector<prometheus::Family>& out, std::string_view source, const influx::Measurement& m,
                std::span<const Exported> exports) {
  // Each field is looked up by name, so the order of a table need not follow the order of the
  // measurement.
  for (const auto& f : m.fields) {
    const auto value = static_cast<double>(f.value);
    auto known = std::find_if(exports.begin(), exports.end(), [&](const Exported& e) { return e.field == f.name; });
    // An unknown field "x" of source "rusage" becomes gauge vardek_rusage_x with help "x of
    // rusage.".
    if (known == exports.end()) {
      out.push_back(prometheus::single(fmt::format("vardek_{}_{}", source, f.name),
                                       fmt::format("{} of {}.", f.name, source), Gauge, value));
    } else {
      out.push_back(prometheus::single(std::string(known->name), std::string(known->help), known->type, value));
    }
  }
}

// One counter family with a label whose value is the field's name (or the
// name `rename` gives it).
prometheus::Family labelled(std::string name, std::string help, std::string label, const influx::Measurement& m,
                            std::span<const std::pair<std::string_view, std::string_view>> rename = {}) {
  // Each sample takes the family's name and differs only in the label's value.
  prometheus::Family family{name, std::move(help), Counter, {}};
  for (const auto& f : m.fields) {
    std::string value = f.name;
    // A field with no entry in `rename` keeps its own name; with log_levels, "warnings" becomes
    // "warning".
    for (const auto& [from, to] : rename)
      if (from == f.name) value = to;
    family.samples.push_back({name, {{label, std::move(value)}}, static_cast<double>(f.value)});
  }
  return family;
}

constexpr std::pair<std::string_view, std::string_view> log_levels[] = {{"warnings", "warning"}, {"errors", "error"}};

}  // namespace

std::vector<prometheus::Family> prometheus_families(const http::Counters& counters, int pid) {
  std::vector<prometheus::Family> out;
  // Families are emitted in a fixed order: responses, log levels, rusage, gc, then the duration
  // histogram.
  out.push_back(labelled("vardek_http_responses_total", "Responses sent, by status class.", "class",
                         http_response(counters)));
  out.push_back(labelled("vardek_log_messages_total", "Warning and error messages logged since start.", "level",
                         logs(), log_levels));
  add_fields(out, "rusage", rusage(pid), rusage_exports);
  add_fields(out, "gc", gc(), gc_exports);
  // One snapshot supplies the buckets, the count and the sum of the histogram.
  const auto d = counters.durations.snapshot();
  out.push_back(prometheus::histogram("vardek_http_request_duration_seconds",
                                      "Time from a request's header received to its answer written, in seconds.",
                                      http::Durations::bounds, d.at_most, d.count, d.sum_seconds));
  return out;
}

http::awaitable<http::Response> prometheus_page(const http::Counters& counters) {
  // Reading /proc is file I/O: it runs on the blocking pool.
  std::string text = co_await http::blocking(
      [&counters] { return prometheus::encode(prometheus_families(counters, static_cast<int>(getpid()))); });
  http::Response res = http::text_response(200, std::move(text), std::string(prometheus::content_type));
  // no-store keeps every scrape from being answered by a cache.
  res.set("cache-control", "no-store");
  res.set("x-robots-tag", "noindex");
  co_return res;
}

const std::vector<influx::Tag>& global_tags() {
  // A function-local static is built once, on first use, even under concurrent calls.
  static const std::vector<influx::Tag> tags{{"vm", "vardek-web"}};
  return tags;
}

// Each field holds counters.get(n) for the status class nXX, n from 1 to 5.
influx::Measurement http_response(const http::Counters& counters) {
  return {{},
          {{"1xx", counters.get(1)},
           {"2xx", counters.get(2)},
           {"3xx", counters.get(3)},
           {"4xx", counters.get(4)},
           {"5xx", counters.get(5)}}};
}

influx::Measurement rusage(int pid) {
  auto fields = read_rusage(pid);
  // On failure the error is logged and an empty measurement is returned, so that call adds no
  // rusage fields.
  if (!fields) {
    logging::err(logging::default_source(), "error measuring rusage: {}", fields.error());
    return {};
  }
  return {{}, std::move(*fields)};
}

influx::Measurement logs() {
  auto c = logging::counts();
  return {{}, {{"warnings", c.warnings}, {"errors", c.errors}}};
}

influx::Measurement gc() {
  std::uint64_t heap = 0, live = 0, free = 0, fragments = 0;
#if defined(__GLIBC__)
  // mallinfo2 is malloc's cheap summary; mapped chunks count as heap.
  constexpr std::uint64_t word = sizeof(void*);
  struct mallinfo2 mi = mallinfo2();
  // With 8-byte words, a 1 MiB arena and 1 MiB of mapped chunks give 2097152 / 8 = 262144 words.
  heap = (mi.arena + mi.hblkhd) / word;
  live = (mi.uordblks + mi.hblkhd) / word;
  free = mi.fordblks / word;
  fragments = mi.fsmblks / word;  // small freed chunks not yet merged back
#endif
  // Without glibc, heap, live, free and fragments stay 0, like the fields that are always 0.
  return {{},
          {{"minor_collections", 0},
           {"major_collections", 0},
           {"heap_words", heap},
           {"live_words", live},
           {"live_blocks", 0},
           {"free_words", free},
           {"fragments", fragments},
           {"compactions", 0},
           {"top_heap_words", 0},
           {"stack_size", 0},
           {"forced_major_collections", 0},
           {"live_stacks_words", 0}}};
}

// Stops at the first add that fails and returns its error. The http_response source keeps
// `counters` by reference, so the counters must outlive the registry.
std::expected<void, std::string> register_sources(influx::Registry& registry, const http::Counters& counters,
                                                  int pid) {
  using Ms = std::vector<influx::Measurement>;
  VK_TRY(registry.add("gc", [] { return Ms{gc()}; }));
  VK_TRY(registry.add("logs", [] { return Ms{logs()}; }));
  VK_TRY(registry.add("rusage", [pid] { return Ms{rusage(pid)}; }));
  return registry.add("http_response", [&counters] { return Ms{http_response(counters)}; });
}

http::Device device(std::optional<std::string> collector, Options options) {
  // Without a collector the device has neither start nor release, so no task runs.
  if (!collector) return http::Device{"metrics", {}, {}};
  boost::system::error_code ec;
  auto address = asio::ip::make_address(*collector, ec);
  // The address is parsed here, so a bad one fails when the device is configured rather than when
  // the server starts.
  if (ec) throw std::invalid_argument("Invalid inet-addr: " + *collector);
  // Both lambdas share this slot: start puts the Reporter there and release takes it out. The slot
  // exists before any Reporter, which is only built once the server's context is known.
  auto running = std::make_shared<std::shared_ptr<Reporter>>();
  return http::Device{
      "metrics",
      [running, endpoint = tcp::endpoint(address, options.port), options](http::Server& server) {
        auto r = std::make_shared<Reporter>(server.context(), endpoint, options);
        if (auto ok = register_sources(r->sources, server.counters(), static_cast<int>(getpid())); !ok)
          throw std::runtime_error(ok.error());
        *running = r;
        // The detached coroutine holds its own shared_ptr, so the Reporter lives as long as either
        // the task or the slot does.
        asio::co_spawn(r->strand, report_loop(r), asio::detached);
      },
      [running] {
        // exchange empties the slot, so a release after an earlier one, or one without a start,
        // does nothing.
        if (auto r = std::exchange(*running, nullptr)) cancel(*r);
      }};
}

}  // namespace metrics
