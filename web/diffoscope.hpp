#pragma once
// Reports of diffoscope on two stored artifacts, computed by a worker thread
// of their own, one at a time, and kept as files of the cache directory:
// <datadir>/_cache/diffoscope/<left sha256>-<right sha256>.html, or
// <left>-<right>.failed holding why there is none. A request never waits for
// a run: it finds the file, or queues the run and is answered at once.
// The inputs come from uploads, so a run is bounded in time, memory, report
// size and output, gets a private TMPDIR and, when the kernel allows, no
// network (process::run_bounded).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace vardek_web::diffoscope {

namespace fs = std::filesystem;

struct Config {
  std::string program;  // diffoscope's path, checked executable at start-up
  std::chrono::seconds timeout{600};
  std::uint64_t memory_bytes = std::uint64_t{2} << 30;  // RLIMIT_AS
  std::uint64_t max_report_size = 20u << 20;             // diffoscope's --max-report-size
  std::size_t queue_size = 16;                           // runs waiting, the running one aside
  std::chrono::seconds failure_ttl{3600};                // a failure is served, not retried, this long
};

// A report larger than this is refused: diffoscope's own limit is a target
// its HTML writer may overshoot a little, not a bound.
std::uint64_t report_size_bound(const Config& config);

// The files are named as model::diffoscope_stem says, in
// model::diffoscope_dir.

// What the cache directory holds for a pair of files.
struct Found {
  enum class State { Absent, Ready, Failed } state = State::Absent;
  fs::path path;       // the report, for Ready
  std::string reason;  // for Failed
};
// A failure older than `failure_ttl` counts as absent: the run is tried again.
Found find(const fs::path& dir, std::string_view stem, std::chrono::seconds failure_ttl);

struct Job {
  std::string left_sha256, right_sha256;  // raw digests
  fs::path left, right;                   // the stored files, relative to `base`
  fs::path base;                          // diffoscope's working directory: the data directory
};

// Runs diffoscope on the job's files and leaves <stem>.html (differences
// found) or <stem>.failed in `dir`, each written under a temporary name and
// renamed. The private TMPDIR and any partial file are removed whatever
// happens. A cancelled run leaves nothing.
void produce(const Config& config, const fs::path& dir, const Job& job, const std::atomic<bool>* cancel = nullptr);

enum class Submitted {
  Queued,   // will run
  Pending,  // the same pair is queued or running already
  Full,     // the queue is full: try later
};

// The worker and its bounded queue. A pair is queued once however many
// requests ask for it while it waits or runs.
class Service {
 public:
  // Removes first what runs of an earlier server left (older than a run may
  // last), then starts the worker.
  Service(Config config, fs::path dir);
  // Stops the worker, killing a running diffoscope; queued runs are dropped.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Submitted submit(Job job);
  const Config& config() const { return config_; }
  const fs::path& dir() const { return dir_; }

 private:
  void work();

  const Config config_;
  const fs::path dir_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::set<std::string> pending_;  // stems queued or running
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace vardek_web::diffoscope
