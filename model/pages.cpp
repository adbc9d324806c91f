/*
 * Assembles what the index, the feeds, the job and build pages and the build comparison show, by
 * chaining the reads of model/read.hpp on one sqlite connection and returning the first failure
 * through VK_TRY. The index is built from two bulk statements whose rows are grouped by job in
 * memory and then filtered by an expiry threshold, which index_expires inverts to tell when the
 * listing goes stale. Feed entries for builds without a main binary also read the end of their
 * console file from the data directory. The comparison reads three input descriptions per build
 * from the store and tolerates their absence.
 */
#include "model/pages.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <span>
#include <tuple>
#include <unordered_map>

#include "db/vardek_db.hpp"
#include "model/error.hpp"
#include "model/read.hpp"
#include "model/solo5_memo.hpp"

namespace model {

namespace {


// None only when the build names no main binary; if the lookup of a named binary fails, that
// failure is returned as an error, not as none.
Result<std::optional<representation::file>> main_binary_file(const representation::build& b, sqlite::Connection& db) {
  if (!b.main_binary) return std::nullopt;
  return VK_TRY(build_artifact_by_id(*b.main_binary, db));
}

// The build's artifact the comparison names: at `path`, or its main binary.
Result<representation::file> compared_artifact(const base::Uuid& uuid, const std::optional<std::string>& path,
                                    sqlite::Connection& db) {
  if (path) return build_artifact(uuid, *path, db);
  // Without a path the build is loaded first, so an unknown uuid reports NotFound from that lookup
  // before the main binary is considered.
  auto main = VK_TRY(main_binary_file(VK_TRY(build(uuid, db)).second, db));
  if (!main) return not_found();
  return *main;
}

// The texts of the console file's last lines, oldest first: at most
// `max_bytes` of its end, without the first line when it was cut.
Result<std::vector<std::string>> console_tail(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  // The size is taken and the stream opened before either is checked, so a missing or unreadable
  // file takes the single FileError path.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return std::unexpected(FileError{path.string()});
  // Start of the tail: for a 5000-byte file and max_bytes 2048, from is 2952 and 2048 bytes are
  // read; a 1000-byte file is read whole from 0.
  const std::uintmax_t from = size > max_bytes ? size - max_bytes : 0;
  // size - from never exceeds max_bytes, so the buffer is bounded by the limit rather than by the
  // file.
  std::string text(static_cast<std::size_t>(size - from), '\0');
  if (!in.seekg(static_cast<std::streamoff>(from)) || !in.read(text.data(), static_cast<std::streamsize>(text.size())))
    return std::unexpected(FileError{path.string()});
  std::string_view rest = text;
  // Reading from mid-file usually lands inside a line, so everything up to the first newline is
  // dropped; a tail with no newline at all yields no lines.
  if (from > 0) {
    const auto cut = rest.find('\n');
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  std::vector<std::string> lines;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Each line is "<seconds>s:<text>".
    const auto colon = line.find(':');
    // A line without a colon is kept whole; otherwise only what follows the first colon is kept,
    // so 12s:make: error gives make: error.
    lines.emplace_back(colon == std::string_view::npos ? line : line.substr(colon + 1));
    // A final newline ends the loop without adding an empty line, while empty lines in the middle
    // are kept as empty texts.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return lines;
}

}  // namespace

// Takes the list by value so the chosen entries can be moved out rather than copied.
std::optional<JobBuildsSlice> slice_job_builds(std::vector<JobBuild> builds, const std::optional<base::Uuid>& before,
                                               std::size_t limit) {
  auto first = builds.begin();
  if (before) {
    // Linear search for the entry of `before`; the slice starts just after it.
    first = std::find_if(builds.begin(), builds.end(), [&](const JobBuild& b) { return b.build.uuid == *before; });
    if (first == builds.end()) return std::nullopt;
    ++first;
  }
  // Clamps the limit to what remains: with 10 builds, `before` at index 2 and limit 5, first is
  // index 3, left is 7 and the slice holds indexes 3 to 7.
  const auto left = static_cast<std::size_t>(builds.end() - first);
  const auto last = first + static_cast<std::ptrdiff_t>(std::min(limit, left));
  JobBuildsSlice slice{std::vector<JobBuild>(std::make_move_iterator(first), std::make_move_iterator(last)),
                       std::nullopt};
  // next_before is set only when entries lie past the slice, as the uuid at index 7 in that
  // example; a slice reaching the end, or an empty one, gets none.
  if (last != builds.end() && !slice.builds.empty()) slice.next_before = slice.builds.back().build.uuid;
  return slice;
}

Result<std::vector<feed::Entry>> feed_entries(const std::filesystem::path& datadir, const feed::Scope& scope,
                                              sqlite::Connection& db) {
  // A named job is resolved to its id first, so an unknown name yields NotFound rather than an
  // empty feed; without a name the id stays none and the statement covers every job.
  std::optional<Id<JobTag>> job;
  if (scope.job) {
    job = VK_TRY(job_id(*scope.job, db));
    if (!job) return not_found();
  }
  auto rows = VK_TRY(db.collect(vardek_db::build::get_feed, job, scope.platform, scope.failed_only, feed::max_entries));
  std::vector<feed::Entry> entries;
  entries.reserve(rows.size());
  for (auto& [name, b, reproduced, others, latest_other] : rows) {
    feed::Entry e{std::move(name), std::move(b), reproduced, others, std::move(latest_other), {}};
    // Only builds without a main binary get a console tail; a read failure is logged and the entry
    // is still listed with an empty tail.
    if (!e.build.main_binary) {
      // The stored console path is relative to the data directory.
      auto tail = console_tail(datadir / e.build.console, feed::console_tail_bytes);
      if (tail) e.console_tail = std::move(*tail);
      else logging::warn(server_log_source(), "Console left out of the feed: {}", describe(tail.error()));
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

base::Ptime expiry_threshold(base::Ptime now, std::int64_t expired_jobs, Expiry expiry) {
  const base::Ptime epoch{};
  // An expired_jobs of 0 disables expiry just as ShowAll does; the epoch threshold keeps every
  // build.
  if (expiry == Expiry::ShowAll || expired_jobs == 0) return epoch;
  std::int64_t day = 0;
  // Day arithmetic is checked: an underflowing subtraction, or a day that of_day_ps rejects, falls
  // back to the epoch. With now.day 20000 and 30 days, the threshold is day 19970 at the same time
  // of day.
  if (__builtin_sub_overflow(now.day, expired_jobs, &day)) return epoch;
  return base::of_day_ps(day, now.ps).value_or(epoch);
}

Result<index_page::JobsBySection> index_jobs(const std::filesystem::path& datadir, base::Ptime threshold,
                                             Solo5Memo& solo5, sqlite::Connection& db) {
  const auto jobs = VK_TRY(jobs_with_section_synopsis(db));
  // One statement returns a row for every job and platform, whose last element is the latest
  // successful build with its main binary, if there is one.
  auto rows = VK_TRY(db.collect(vardek_db::build::get_latest_successful_with_binary_by_job_and_platform));
  // The rows of each job, in platform order, by job id.
  std::unordered_map<std::int64_t, std::span<decltype(rows)::value_type>> by_job;
  // Rows of one job must be adjacent: each run ends at the first row with another job id, and
  // emplace keeps only the first run seen for an id. The spans point into rows, which is not
  // resized afterwards.
  for (auto it = rows.begin(); it != rows.end();) {
    auto end = std::find_if(it, rows.end(), [&](const auto& r) { return std::get<0>(r) != std::get<0>(*it); });
    by_job.emplace(std::get<0>(*it).value, std::span(it, end));
    it = end;
  }

  index_page::JobsBySection sections;
  for (const JobSummary& job : jobs) {
    auto found = by_job.find(job.id.value);
    // Jobs with no row at all are left out of the index.
    if (found == by_job.end()) continue;
    // The job's latest build with a main binary on any platform: the latest
    // of the platforms' latest, the lower id on equal start.
    const std::tuple<Id<BuildTag>, representation::build, representation::file>* newest = nullptr;
    bool any_kept = false;
    for (const auto& [job_id, platform, latest] : found->second) {
      // A row without a build is logged and counts neither for the newest choice nor for the
      // threshold check.
      if (!latest) {
        logging::warn(server_log_source(), "Job without builds: {}", job.name);
        continue;
      }
      const auto& [id, b, f] = *latest;
      if (!newest || comes_first(b.start, id.value, std::get<1>(*newest).start, std::get<0>(*newest).value))
        newest = &*latest;
      // A job is listed only when at least one platform's latest build finished strictly after the
      // threshold.
      any_kept = any_kept || b.finish > threshold;
    }
    if (!any_kept) continue;
    std::optional<index_page::Latest> latest;
    // The newest build is chosen among all platforms, including those dropped by the threshold
    // below; when the memo yields no Solo5 notes, the entry has no latest.
    if (newest)
      if (auto notes = solo5.notes(datadir, std::get<2>(*newest)))
        latest = index_page::Latest{std::get<1>(*newest), std::move(notes->first), notes->second};
    // The rows are this call's own: the kept ones move into the page.
    std::vector<index_page::PlatformBuild> kept;
    // This loop moves build and file out of the rows, so it must run after newest, which points
    // into them, has been read.
    for (auto& [job_id, platform, row] : found->second)
      if (row && std::get<1>(*row).finish > threshold)
        kept.push_back({std::move(platform), std::move(std::get<1>(*row)), std::move(std::get<2>(*row))});
    // Jobs without a section are grouped under Uncategorized; within a section, jobs keep the
    // order that jobs_with_section_synopsis returned.
    sections[job.section.value_or("Uncategorized")].push_back(
        {job.name, job.synopsis, std::move(kept), std::move(latest)});
  }
  return sections;
}

std::optional<base::Ptime> index_expires(const index_page::JobsBySection& sections, std::int64_t expired_jobs,
                                         Expiry expiry) {
  // Mirrors expiry_threshold: for the settings where that returns the epoch, nothing expires.
  if (expiry == Expiry::ShowAll || expired_jobs == 0) return std::nullopt;
  std::optional<base::Ptime> first;
  // The earliest finish among the listed builds is the first to fall behind the advancing
  // threshold.
  for (const auto& [section, jobs] : sections)
    for (const auto& job : jobs)
      for (const auto& p : job.platform_builds)
        if (!first || p.build.finish < *first) first = p.build.finish;
  if (!first) return std::nullopt;
  // The threshold is `expired_jobs` days before now: it reaches a finish
  // that many days after it.
  std::int64_t day = 0;
  // With an earliest finish on day 19980 and 30 expired days, the index expires on day 20010 at
  // that finish's time of day; overflow gives none.
  if (__builtin_add_overflow(first->day, expired_jobs, &day)) return std::nullopt;
  return base::of_day_ps(day, first->ps);
}

Result<JobPage> job_page(std::string_view job_name, const std::optional<std::string>& platform, JobBuilds which,
                         sqlite::Connection& db) {
  // Fails with NotFound for an unknown job name.
  auto [job_id, readme] = VK_TRY(job_and_readme(job_name, db));
  auto list = VK_TRY(which == JobBuilds::WithFailed ? builds_grouped_by_output_with_failed(job_id, platform, db)
                                                    : builds_grouped_by_output(job_id, platform, db));
  return JobPage{std::move(readme), std::move(list)};
}

Result<BuildPage> build_page(std::string_view job_name, const base::Uuid& uuid, sqlite::Connection& db) {
  // The build is found by uuid alone; job_name is copied into the page as given.
  auto [build_id, record] = VK_TRY(build(uuid, db));
  BuildPage p{.job_name = std::string(job_name), .build = record};
  if (record.main_binary) p.main_binary = VK_TRY(build_artifact_by_id(*record.main_binary, db));
  p.artifacts = VK_TRY(build_artifacts(build_id, db));
  // Each following read runs in turn and the first failure aborts the whole page; solo5 and
  // statement keep their defaults here.
  p.same_input_same_output = VK_TRY(builds_with_same_input_and_same_main_binary(build_id, db));
  p.different_input_same_output = VK_TRY(builds_with_different_input_and_same_main_binary(build_id, db));
  p.same_input_different_output = VK_TRY(builds_with_same_input_and_different_main_binary(build_id, db));
  p.latest = VK_TRY(latest_successful_build(record.job_id, record.platform, db));
  p.next = VK_TRY(next_successful_build_different_output(build_id, db));
  p.previous = VK_TRY(previous_successful_build_different_output(build_id, db));
  return p;
}

namespace {

// A build may lack an input description: the comparison then says what it
// could not compare instead of failing.
Result<std::optional<std::string>> optional_artifact_data(const std::filesystem::path& datadir, const base::Uuid& uuid,
                                                          const char* path, sqlite::Connection& db) {
  auto data = build_artifact_data(datadir, uuid, path, db);
  // Only NotFound, a missing artifact row, becomes none; a failing file read is still an error.
  if (!data && std::holds_alternative<NotFound>(data.error())) return std::nullopt;
  return VK_TRY(std::move(data));
}

}  // namespace

Result<ComparisonInputs> comparison_inputs(const std::filesystem::path& datadir, const base::Uuid& left,
                                           const base::Uuid& right, sqlite::Connection& db) {
  ComparisonInputs in;
  in.left = VK_TRY(build(left, db)).second;
  in.right = VK_TRY(build(right, db)).second;
  // Each side binds pointers to its own fields, so one loop fills left and then right, each in the
  // order of the names below.
  for (auto [uuid, texts] : {std::pair{&left, std::array{&in.switch_left, &in.env_left, &in.pkgs_left}},
                             std::pair{&right, std::array{&in.switch_right, &in.env_right, &in.pkgs_right}}}) {
    const char* names[] = {"opam-switch", "build-environment", "system-packages"};
    for (std::size_t i = 0; i < 3; ++i) *texts[i] = VK_TRY(optional_artifact_data(datadir, *uuid, names[i], db));
  }
  for (auto [b, size, sha256] : {std::tuple{&in.left, &in.size_left, &in.sha256_left},
                                  std::tuple{&in.right, &in.size_right, &in.sha256_right}}) {
    // A build without a main binary leaves its size and sha256 as none.
    if (auto main = VK_TRY(main_binary_file(*b, db))) {
      *size = main->size;
      *sha256 = main->sha256;
    }
  }
  in.job_left = VK_TRY(job_name(in.left.job_id, db));
  in.job_right = VK_TRY(job_name(in.right.job_id, db));
  return in;
}

Result<std::pair<representation::file, representation::file>> compared_artifacts(const base::Uuid& left, const base::Uuid& right,
                                                           const std::optional<std::string>& path,
                                                           sqlite::Connection& db) {
  // Left is resolved first; if it fails, the right build is not looked up.
  auto l = VK_TRY(compared_artifact(left, path, db));
  auto r = VK_TRY(compared_artifact(right, path, db));
  return std::pair{std::move(l), std::move(r)};
}

}  // namespace model
