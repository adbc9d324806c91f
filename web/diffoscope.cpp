#include "web/diffoscope.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <variant>
#include <vector>

#include "model/diffoscope_store.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"
#include "web/settings.hpp"

namespace vardek_web::diffoscope {

namespace {

constexpr std::string_view report_suffix = ".html";
constexpr std::string_view failure_suffix = ".failed";
// Kept of diffoscope's own output, for the failure page and the log.
constexpr std::size_t output_bound = 64u << 10;

constexpr std::string_view tmpdir_prefix = "vardek-diffoscope-";

fs::path tmp_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? fs::path(base) : fs::path("/tmp");
}

// The directory `mkdtemp` makes below $TMPDIR (else /tmp), mode 0700.
std::optional<fs::path> make_private_tmpdir() {
  std::string pattern = (tmp_base() / fmt::format("{}XXXXXX", tmpdir_prefix)).string();
  if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

// The private TMPDIRs that runs of a server that died mid-run (SIGTERM, a
// crash) left. $TMPDIR is shared with other servers: only directories older
// than any run may last are taken, so a live run of another server keeps its
// own. (The hidden temporaries of the reports directory go when the
// database is opened, like the other leftovers of the data directory.)
void remove_leftover_tmpdirs(const Config& config) {
  const auto cutoff = fs::file_time_type::clock::now() - config.timeout - std::chrono::minutes(1);
  std::error_code ec;
  for (fs::directory_iterator it(tmp_base(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry;
    const auto written = it->last_write_time(entry);
    if (entry || written > cutoff || !it->path().filename().string().starts_with(tmpdir_prefix)) continue;
    fs::remove_all(it->path(), entry);
    if (entry) logging::warn(log_source(), "Cannot remove {}: {}", it->path().string(), entry.message());
  }
}

// An empty file of a fresh name in `dir`, hidden (a leading dot) so that no
// listing of reports takes it.
std::optional<fs::path> make_temporary_file(const fs::path& dir, std::string_view stem) {
  std::string pattern = (dir / fmt::format(".{}-XXXXXX", stem)).string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return std::nullopt;
  close(fd);
  return fs::path(pattern);
}

// The last lines of diffoscope's output, which say why it failed.
std::string tail(const std::string& output, std::size_t max = 2000) {
  if (output.size() <= max) return output;
  return "..." + output.substr(output.size() - max);
}

std::vector<std::string> environment(const fs::path& tmpdir) {
  const char* path = std::getenv("PATH");
  return {"TMPDIR=" + tmpdir.string(), "HOME=" + tmpdir.string(),
          std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"), "LC_ALL=C.UTF-8"};
}

// Why the run made no report, or none when <tmp_report> is the report.
std::optional<std::string> judge(const Config& config, const process::BoundedOutcome& outcome,
                                 const fs::path& tmp_report) {
  if (!outcome.status)
    return fmt::format("diffoscope ran longer than {} seconds and was stopped.", config.timeout.count());
  const auto* exited = std::get_if<process::Exited>(&*outcome.status);
  if (exited && exited->code == 0) return "diffoscope found no differences between the two files.";
  if (!exited || exited->code != 1)
    return fmt::format("diffoscope {}:\n{}", process::describe(*outcome.status), tail(outcome.output));
  std::error_code ec;
  const auto size = fs::file_size(tmp_report, ec);
  if (ec || size == 0) return "diffoscope reported differences but wrote no report.";
  if (size > report_size_bound(config))
    return fmt::format("The report of {} bytes is larger than the {} bytes allowed.", size, report_size_bound(config));
  return std::nullopt;
}

// Removes a file or directory tree when the run ends, whatever happens.
struct RemovedAtEnd {
  fs::path path;
  explicit RemovedAtEnd(fs::path p) : path(std::move(p)) {}
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd() {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) logging::warn(log_source(), "Cannot remove {}: {}", path.string(), ec.message());
  }
};

void log_no_network_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    logging::warn(log_source(),
                  "diffoscope runs with the server's network: making a user and network namespace is refused here");
  });
}

}  // namespace

std::uint64_t report_size_bound(const Config& config) { return config.max_report_size * 2 + (1u << 20); }

Found find(const fs::path& dir, std::string_view stem, std::chrono::seconds failure_ttl) {
  std::error_code ec;
  fs::path report = dir / (std::string(stem) + std::string(report_suffix));
  if (fs::is_regular_file(report, ec)) return {Found::State::Ready, std::move(report), {}};
  const fs::path failure = dir / (std::string(stem) + std::string(failure_suffix));
  const auto written = fs::last_write_time(failure, ec);
  if (ec || fs::file_time_type::clock::now() - written > failure_ttl) return {};
  auto reason = files::read_all(failure.string());
  if (!reason) return {};  // gone since: a newer run removed it
  return {Found::State::Failed, {}, std::move(*reason)};
}

void produce(const Config& config, const fs::path& dir, const Job& job, const std::atomic<bool>* cancel) {
  const std::string stem = model::diffoscope_stem(job.left_sha256, job.right_sha256);
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto fail = [&](const std::string& reason) {
    logging::warn(log_source(), "No diffoscope report for {}: {}", stem, reason);
    // Through a hidden temporary file and a rename, as the reports.
    if (auto kept = files::replace_file((dir / (stem + std::string(failure_suffix))).string(), reason + "\n"); !kept)
      logging::warn(log_source(), "Cannot record the failure of diffoscope: {}", kept.error());
  };
  const auto tmpdir = make_private_tmpdir();
  if (!tmpdir) return fail(fmt::format("Cannot make a temporary directory: {}", std::strerror(errno)));
  const RemovedAtEnd tmpdir_guard{*tmpdir};
  const auto tmp_report = make_temporary_file(dir, stem);
  if (!tmp_report) return fail(fmt::format("Cannot make a file in {}: {}", dir.string(), std::strerror(errno)));
  const RemovedAtEnd tmp_report_guard{*tmp_report};  // gone once renamed
  // The report names the files and its own command line as given: relative
  // to the data directory, so that it shows no path of the server's.
  const fs::path report_arg = fs::relative(*tmp_report, job.base, ec);
  if (ec) return fail(fmt::format("{} is not below {}", tmp_report->string(), job.base.string()));
  const std::vector<std::string> argv{config.program,
                                      "--html",
                                      report_arg.string(),
                                      "--max-report-size",
                                      std::to_string(config.max_report_size),
                                      "--",
                                      job.left.string(),
                                      job.right.string()};
  const process::Bounds bounds{.timeout = config.timeout,
                               .memory_bytes = config.memory_bytes,
                               .output_bytes = output_bound,
                               .isolate_network = true,
                               .env = environment(*tmpdir),
                               .cwd = job.base.string(),
                               .cancel = cancel};
  auto outcome = process::run_bounded(argv, bounds);
  if (!outcome) return fail("Cannot run diffoscope: " + outcome.error());
  if (outcome->cancelled) return;  // the server stops: nothing is known
  if (!outcome->network_isolated) log_no_network_once();
  if (auto failure = judge(config, *outcome, *tmp_report)) return fail(*failure);
  fs::rename(*tmp_report, dir / (stem + std::string(report_suffix)), ec);
  if (ec) return fail(fmt::format("Cannot keep the report: {}", ec.message()));
  fs::remove(dir / (stem + std::string(failure_suffix)), ec);  // one of an earlier attempt
}

Service::Service(Config config, fs::path dir) : config_(std::move(config)), dir_(std::move(dir)) {
  remove_leftover_tmpdirs(config_);
  worker_ = std::thread([this] { work(); });
}

Service::~Service() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

Submitted Service::submit(Job job) {
  const std::string stem = model::diffoscope_stem(job.left_sha256, job.right_sha256);
  {
    std::lock_guard lock(mutex_);
    if (pending_.contains(stem)) return Submitted::Pending;
    if (queue_.size() >= config_.queue_size) return Submitted::Full;
    queue_.push_back(std::move(job));
    pending_.insert(stem);
  }
  wake_.notify_one();
  return Submitted::Queued;
}

void Service::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::string stem = model::diffoscope_stem(job.left_sha256, job.right_sha256);
    // A request may have queued the pair again just as its run ended.
    if (find(dir_, stem, config_.failure_ttl).state == Found::State::Absent) {
      try {
        produce(config_, dir_, job, &stop_);
      } catch (const std::exception& e) {
        logging::err(log_source(), "diffoscope run for {} failed: {}", stem, e.what());
      }
    }
    std::lock_guard lock(mutex_);
    pending_.erase(stem);
  }
}

}  // namespace vardek_web::diffoscope
