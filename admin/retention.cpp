/*
 * Removes builds from the database and then their files, for job-remove and for vacuum. Each
 * removal deletes rows inside an immediate transaction with foreign keys deferred, collecting what
 * is left behind in a Leftovers value. Only after the commit does report_removed delete those
 * files, and report_orphan_reports then deletes the diffoscope reports that no artifact needs.
 * job_remove handles a whole job in one transaction. vacuum asks select_builds which builds each
 * rule picks and removes each one in its own transaction. parse_cutoff and parse_latest_n check
 * vacuum's values while the command line is parsed.
 */
#include "admin/retention.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "admin/tool.hpp"
#include "model/diffoscope_store.hpp"
#include "model/error.hpp"
#include "model/store.hpp"
#include "platform/base/quote.hpp"

namespace admin {

namespace {

namespace fs = std::filesystem;
using representation::BuildTag;
using representation::Id;
using representation::JobTag;

// Every build of the job, its access-list entries, its tags and its row.
model::Result<> remove_job_rows(const std::string& job_name, Id<JobTag> id, model::Leftovers& leftovers,
                                sqlite::Connection& c) {
  auto builds = VK_TRY(c.collect(vardek_db::build::get_all, id));
  for (const auto& [build_id, build] : builds)
    VK_TRY(model::delete_build(job_name, build_id, build.uuid, leftovers, c));
  VK_TRY(c.exec(vardek_db::access_list::remove_by_job, id));
  VK_TRY(c.exec(vardek_db::job_tag::remove_by_job, id));
  // The job row goes last; with foreign keys deferred, only the state at commit has to satisfy
  // them.
  return c.exec(vardek_db::job::remove, id);
}

// Deletes the files of committed removals and says what went.
model::Result<> report_removed(const std::string& datadir, const std::string& job_name,
                               const model::Leftovers& leftovers, sqlite::Connection& c) {
  auto files = VK_TRY(model::remove_leftovers(datadir, leftovers, c));
  logging::info(log_source(), "Removed {} build(s) of {} and {} stored file(s)", leftovers.directories.size(),
                base::quoted(job_name), files);
  return {};
}

// Once the removals have committed: the diffoscope reports of contents no
// artifact holds any more.
model::Result<> report_orphan_reports(const std::string& datadir, sqlite::Connection& c) {
  const auto removed = VK_TRY(model::remove_orphan_diffoscope_reports(datadir, c));
  if (removed > 0) logging::info(log_source(), "Removed {} diffoscope report(s) of removed artifacts", removed);
  return {};
}

}  // namespace

model::Result<> job_remove(const std::string& datadir, const std::string& job_name) {
  auto conn = VK_TRY(connect(datadir, false));
  sqlite::Connection& c = *conn;
  auto job_id = VK_TRY(c.find_opt(vardek_db::job::get_id_by_name, job_name));
  if (!job_id) {
    logging::info(log_source(), "Job {} doesn't exist or has already been removed.", base::quoted(job_name));
    return {};
  }
  auto tx = VK_TRY(sqlite::Transaction::begin_immediate(c));
  // Foreign-key checks wait for the commit, so rows can go in any order within the transaction.
  VK_TRY(c.exec(vardek_db::defer_foreign_keys));
  model::Leftovers leftovers;
  if (auto r = remove_job_rows(job_name, *job_id, leftovers, c); !r) {
    logging::warn(log_source(), "Error: rolling back...");
    // If the rollback itself fails, its error is returned instead of the one from remove_job_rows.
    VK_TRY(tx.rollback());
    return r;
  }
  // A failed commit (a deferred foreign key) has already been rolled back.
  if (auto r = tx.commit(); !r) {
    logging::warn(log_source(), "Error: rolling back...");
    return std::unexpected(r.error());
  }
  // Files are deleted only after the commit, so a rolled-back removal never loses a build's files.
  VK_TRY(report_removed(datadir, job_name, leftovers, c));
  return report_orphan_reports(datadir, c);
}

model::Result<Selection> select_builds(const Retention& rule, Id<JobTag> job,
                                       const std::optional<std::string>& platform, sqlite::Connection& c) {
  if (const auto* r = std::get_if<OlderThan>(&rule)) {
    auto builds = VK_TRY(c.collect(vardek_db::build::get_builds_older_than, job, platform, r->cutoff));
    return Selection{std::move(builds), fmt::format("has no builds older than {}", base::to_rfc3339(r->cutoff))};
  }
  if (const auto* r = std::get_if<ExceptLatest>(&rule)) {
    auto builds = VK_TRY(c.collect(vardek_db::build::get_builds_excluding_latest_n, job, platform, r->n));
    return Selection{std::move(builds), fmt::format("has fewer than {} builds", r->n)};
  }
  const auto& r = std::get<ExceptLatestSuccessful>(rule);
  // The reason is set up front; it is what gets logged when no nth-latest successful build exists.
  Selection selection{{}, fmt::format("has fewer than {} successful builds", r.n)};
  auto kept = VK_TRY(c.find_opt(vardek_db::build::get_nth_latest_successful, job, platform, r.n));
  if (!kept) return selection;
  const auto& [kept_id, kept_build] = *kept;
  auto older = VK_TRY(c.collect(vardek_db::build::get_builds_older_than, job, platform, kept_build.finish));
  // A build that started after the kept one is newer than it, even when it
  // finished first (builds of one job may overlap): it stays, or a long build
  // would take the latest successful builds with it.
  for (auto& row : older) {
    const auto& [id, build] = row;
    // The kept build itself is excluded, since it finished at the cutoff. Example: the kept build
    // started 10:00 and finished 12:00; a build from 09:00 to 11:00 goes, while one from 10:30 to
    // 11:30 stays.
    if (id != kept_id && build.start <= kept_build.start) selection.builds.push_back(std::move(row));
  }
  return selection;
}

namespace {

// One build in a transaction of its own; its files once that has committed.
model::Result<> remove_one(const std::string& datadir, sqlite::Connection& c, const std::string& job_name,
                           Id<BuildTag> id, const base::Uuid& uuid) {
  auto tx = VK_TRY(sqlite::Transaction::begin_immediate(c));
  VK_TRY(c.exec(vardek_db::defer_foreign_keys));
  model::Leftovers leftovers;
  if (auto r = model::delete_build(job_name, id, uuid, leftovers, c); !r) {
    VK_TRY(tx.rollback());
    return r;
  }
  // A failed commit returns here without reaching report_removed, so that build's files stay.
  VK_TRY(tx.commit());
  return report_removed(datadir, job_name, leftovers, c);
}

// The jobs named on the command line, in reverse order; unknown names are
// reported together, also in reverse.
model::Result<std::vector<Id<JobTag>>> named_jobs(const std::vector<std::string>& names, sqlite::Connection& c) {
  std::vector<Id<JobTag>> jobs;
  std::vector<std::string> unknown;
  for (const std::string& name : names) {
    auto found = VK_TRY(c.find_opt(vardek_db::job::get_id_by_name, name));
    // Inserting at the front reverses the command-line order: the names a, b, c give the jobs c,
    // b, a.
    if (found) jobs.insert(jobs.begin(), *found);
    else unknown.insert(unknown.begin(), name);
  }
  // A single unknown name fails the whole run before any job is touched.
  if (!unknown.empty()) return model::message(fmt::format("Unknown job(s): {}", fmt::join(unknown, ", ")));
  return jobs;
}

model::Result<std::vector<Id<JobTag>>> all_jobs(sqlite::Connection& c) {
  // Only the id of each row is kept; the section synopsis is not used here.
  auto rows = VK_TRY(c.collect(vardek_db::job::get_all_with_section_synopsis));
  std::vector<Id<JobTag>> jobs;
  for (const auto& row : rows) jobs.push_back(std::get<0>(row));
  return jobs;
}

}  // namespace

model::Result<> vacuum(const std::string& datadir, const VacuumArgs& args) {
  auto conn = VK_TRY(connect(datadir, false));
  sqlite::Connection& c = *conn;
  auto jobs = VK_TRY(args.jobs.empty() ? all_jobs(c) : named_jobs(args.jobs, c));
  for (Id<JobTag> job : jobs) {
    // The name is passed to each removal and used in its log lines.
    auto name = VK_TRY(c.find(vardek_db::job::get, job));
    auto selection = VK_TRY(select_builds(args.rule, job, args.platform, c));
    if (selection.builds.empty()) {
      logging::info(log_source(), "Job {} {}; not removing any builds", name, selection.reason);
      continue;
    }
    // The first failing build stops vacuum through VK_TRY, which skips the remaining jobs and the
    // orphan-report sweep.
    for (const auto& [id, build] : selection.builds) VK_TRY(remove_one(datadir, c, name, id, build.uuid));
  }
  // The orphan-report sweep runs once, after all jobs, not after each build.
  return report_orphan_reports(datadir, c);
}

std::expected<base::Ptime, std::string> parse_cutoff(const std::string& text) {
  constexpr std::string_view expected_form = "a date-time in UTC as RFC 3339 writes it, YYYY-MM-DDThh:mm:ssZ "
                                             "(for example 2024-01-31T23:59:59Z)";
  auto parsed = base::of_rfc3339(text);
  // The error's first is zero-based, hence the +1 for a one-based character position.
  if (!parsed)
    return std::unexpected(fmt::format("{} is not {}: {} at character {}", base::quoted(text), expected_form,
                                       parsed.error().what, parsed.error().first + 1));
  // No offset ("-00:00") is UTC with the local offset unknown.
  if (const int offset = parsed->tz_offset_s.value_or(0); offset != 0)
    return std::unexpected(fmt::format("{} is at the offset {}{:02}:{:02} from UTC: only UTC is allowed, {}",
                                       base::quoted(text), offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                                       std::abs(offset) % 3600 / 60, expected_form));
  // This line is reached only for a zero or absent offset; an offset of -5400 seconds is rejected
  // above and printed as -01:30.
  return parsed->time;
}

std::expected<std::int64_t, std::string> parse_latest_n(const std::string& text) {
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // ptr != end rejects trailing text such as "5x", and from_chars accepts no leading '+' or space.
  if (text.empty() || ec != std::errc{} || ptr != end)
    return std::unexpected(fmt::format("{} is not a decimal integer", base::quoted(text)));
  // Zero and negative numbers are rejected after parsing, so "-3" gets this message, not the
  // decimal one.
  if (n <= 0) return std::unexpected("must be positive integer");
  return n;
}

}  // namespace admin
