// vardek-db job-remove and vacuum: removing builds with their files.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <system_error>
#include <utility>

#include "bin/db_tool.hpp"
#include "db/vardek_db.hpp"
#include "model/model.hpp"
#include "platform/base/quote.hpp"

namespace db_tool {

namespace {

namespace fs = std::filesystem;
namespace rep = representation;
using rep::BuildTag;
using rep::Id;
using rep::JobTag;

// The digest of every artifact row of the build that no other build's
// artifact row shares.
const sqlite::Collect<rep::Bytes, Id<BuildTag>> build_artifacts_to_orphan{
    "SELECT a.sha256 FROM build_artifact a WHERE a.build = ? AND"
    " (SELECT COUNT(*) FROM build_artifact a2 WHERE a2.sha256 = a.sha256 AND a2.build <> a.build) = 0"};

// SQLite forgets the pragma at every commit or rollback, so each
// transaction states it again.
const std::string defer_foreign_keys = "PRAGMA defer_foreign_keys = ON";

}  // namespace

sqlite::Result<void> delete_build(const fs::path& datadir, sqlite::Connection& conn, const std::string& job_name,
                                  Id<BuildTag> id, const base::Uuid& uuid) {
  const fs::path build_dir = datadir / job_name / base::to_string(uuid);
  std::error_code ec;
  fs::remove_all(build_dir, ec);  // a missing directory is no error
  if (ec) logging::warn(src(), "failed to remove build directory {}: {}", build_dir.string(), ec.message());

  auto orphans = conn.collect(build_artifacts_to_orphan, id);
  if (!orphans) return std::unexpected(orphans.error());
  for (const rep::Bytes& digest : *orphans) {
    const fs::path path = datadir / model::artifact_path(rep::file{.filepath = {}, .sha256 = digest.data, .size = 0});
    // A digest held twice by this build comes twice: the second removal finds nothing.
    fs::remove(path, ec);
    if (ec) logging::warn(src(), "failed to remove orphan artifact {}: {}", path.string(), ec.message());
  }
  if (auto r = conn.exec(vardek_db::build_artifact::remove_by_build, id); !r) return r;
  return conn.exec(vardek_db::build::remove, id);
}

Outcome<> job_remove(const std::string& datadir, const std::string& job_name) {
  auto conn = connect(datadir, false);
  if (!conn) return std::unexpected(conn.error());
  sqlite::Connection& c = **conn;
  auto job_id = db(c.find_opt(vardek_db::job::get_id_by_name, job_name));
  if (!job_id) return std::unexpected(job_id.error());
  if (!*job_id) {
    logging::info(src(), "Job {} doesn't exist or has already been removed.", base::quoted(job_name));
    return {};
  }
  const Id<JobTag> id = **job_id;
  auto tx = db(sqlite::Transaction::begin(c));
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db(c.exec_sql(defer_foreign_keys)); !r) return r;

  auto remove_all = [&]() -> sqlite::Result<void> {
    auto builds = c.collect(vardek_db::build::get_all, id);
    if (!builds) return std::unexpected(builds.error());
    for (const auto& [build_id, build] : *builds)
      if (auto r = delete_build(datadir, c, job_name, build_id, build.uuid); !r) return r;
    if (auto r = c.exec(vardek_db::access_list::remove_by_job, id); !r) return r;
    if (auto r = c.exec(vardek_db::job_tag::remove_by_job, id); !r) return r;
    return c.exec(vardek_db::job::remove, id);
  };
  if (auto r = remove_all(); !r) {
    logging::warn(src(), "Error: rolling back...");
    if (auto rolled_back = tx->rollback(); !rolled_back) return db(std::move(rolled_back));
    return db(std::move(r));
  }
  // A failed commit (a deferred foreign key) has already been rolled back.
  if (auto r = tx->commit(); !r) {
    logging::warn(src(), "Error: rolling back...");
    return db(std::move(r));
  }
  return {};
}

namespace {

using BuildRows = std::vector<vardek_db::build::id_and_row>;

// The builds the rule selects for one job, newest start first, and the
// reason logged when it selects none.
struct Selection {
  BuildRows builds;
  std::string reason;
};

sqlite::Result<Selection> select_builds(sqlite::Connection& c, const Retention& rule, Id<JobTag> job,
                                        const std::optional<std::string>& platform) {
  if (const auto* r = std::get_if<OlderThan>(&rule)) {
    auto builds = c.collect(vardek_db::build::get_builds_older_than, job, platform, r->cutoff);
    if (!builds) return std::unexpected(builds.error());
    return Selection{std::move(*builds), fmt::format("has no builds older than {}", base::to_rfc3339(r->cutoff))};
  }
  if (const auto* r = std::get_if<ExceptLatest>(&rule)) {
    auto builds = c.collect(vardek_db::build::get_builds_excluding_latest_n, job, platform, r->n);
    if (!builds) return std::unexpected(builds.error());
    return Selection{std::move(*builds), fmt::format("has fewer than {} builds", r->n)};
  }
  const auto& r = std::get<ExceptLatestSuccessful>(rule);
  Selection selection{{}, fmt::format("has fewer than {} successful builds", r.n)};
  auto kept = c.find_opt(vardek_db::build::get_nth_latest_successful, job, platform, r.n);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) return selection;
  const auto& [kept_id, kept_build] = **kept;
  auto older = c.collect(vardek_db::build::get_builds_older_than, job, platform, kept_build.finish);
  if (!older) return std::unexpected(older.error());
  // A build that started after the kept one is newer than it, even when it
  // finished first (builds of one job may overlap): it stays, or a long build
  // would take the latest successful builds with it.
  for (auto& row : *older) {
    const auto& [id, build] = row;
    if (id != kept_id && build.start <= kept_build.start) selection.builds.push_back(std::move(row));
  }
  return selection;
}

// One build in a transaction of its own.
Outcome<> remove_one(const fs::path& datadir, sqlite::Connection& c, const std::string& job_name, Id<BuildTag> id,
                     const base::Uuid& uuid) {
  auto tx = db(sqlite::Transaction::begin(c));
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db(c.exec_sql(defer_foreign_keys)); !r) return r;
  if (auto r = delete_build(datadir, c, job_name, id, uuid); !r) {
    if (auto rolled_back = tx->rollback(); !rolled_back) return db(std::move(rolled_back));
    return db(std::move(r));
  }
  return db(tx->commit());
}

}  // namespace

Outcome<> vacuum(const VacuumArgs& args) {
  auto conn = connect(args.datadir, false);
  if (!conn) return std::unexpected(conn.error());
  sqlite::Connection& c = **conn;

  std::vector<Id<JobTag>> jobs;
  if (args.jobs.empty()) {
    auto all = db(c.collect(vardek_db::job::get_all_with_section_synopsis));
    if (!all) return std::unexpected(all.error());
    for (const auto& row : *all) jobs.push_back(std::get<0>(row));
  } else {
    // Both lists end up in the reverse of the command-line order.
    std::vector<std::string> unknown;
    for (const std::string& name : args.jobs) {
      auto found = db(c.find_opt(vardek_db::job::get_id_by_name, name));
      if (!found) return std::unexpected(found.error());
      if (*found) jobs.insert(jobs.begin(), **found);
      else unknown.insert(unknown.begin(), name);
    }
    if (!unknown.empty()) return std::unexpected(Msg{fmt::format("Unknown job(s): {}", fmt::join(unknown, ", "))});
  }

  for (Id<JobTag> job : jobs) {
    auto name = db(c.find(vardek_db::job::get, job));
    if (!name) return std::unexpected(name.error());
    auto selection = db(select_builds(c, args.rule, job, args.platform));
    if (!selection) return std::unexpected(selection.error());
    if (selection->builds.empty()) {
      logging::info(src(), "Job {} {}; not removing any builds", *name, selection->reason);
      continue;
    }
    for (const auto& [id, build] : selection->builds)
      if (auto r = remove_one(args.datadir, c, *name, id, build.uuid); !r) return r;
  }
  return {};
}

std::expected<base::Ptime, std::string> cutoff_of_string(const std::string& text) {
  auto parsed = base::of_rfc3339(text);
  if (!parsed) return std::unexpected("bad RFC3339 date-time: " + base::to_string(parsed.error()));
  // No offset ("-00:00") is UTC with the local offset unknown.
  if (parsed->tz_offset_s.value_or(0) != 0) return std::unexpected("only UTC timezone is allowed");
  return parsed->time;
}

std::expected<std::int64_t, std::string> latest_n_of_string(const std::string& text) {
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc{} || ptr != end)
    return std::unexpected(fmt::format("{} is not a decimal integer", base::quoted(text)));
  if (n <= 0) return std::unexpected("must be positive integer");
  return n;
}

}  // namespace db_tool
