/*
 * Infers job tags from the artifacts of each job's newest successful build. for_each_latest lists
 * every job and finds its latest build with result_kind 0 and result_code 0. It then reads each
 * artifact's file from its localpath in the data directory and hands the job, build and file
 * contents to the caller's function. add_tag, tag_id and add_job_tag are thin wrappers over the
 * tag and job_tag inserts and lookup that such a function uses.
 */
#include "migrations/job_tags.hpp"

#include <fmt/format.h>

namespace migrations::job_tags {

namespace {


const sqlite::Exec<std::string> insert_tag{"INSERT INTO tag (tag) VALUES (?)"};
const sqlite::Find<std::int64_t, std::string> find_tag{"SELECT id FROM tag where tag = ?"};
const sqlite::Exec<std::int64_t, std::string, std::int64_t> insert_job_tag{
    "INSERT INTO job_tag (tag, value, job) VALUES (?, ?, ?)"};
const sqlite::Collect<std::int64_t> job_ids{"SELECT id FROM job"};
// Success is result_kind 0 together with result_code 0. Ties on start_d are broken by start_ps,
// and LIMIT 1 keeps only the newest build.
const sqlite::FindOpt<std::int64_t, std::int64_t> latest_successful_build{
    "SELECT b.id FROM build b WHERE b.job = ? AND b.result_kind = 0 AND b.result_code = 0 "
    "ORDER BY b.start_d DESC, b.start_ps DESC LIMIT 1"};
const sqlite::Collect<std::tuple<std::string, std::string>, std::int64_t> build_artifacts{
    "SELECT a.filepath, a.localpath FROM build_artifact a WHERE a.build = ?"};

Result<Files> read_artifacts(const std::string& datadir, sqlite::Connection& conn, std::int64_t build) {
  auto rows = VK_TRY(conn.collect(build_artifacts, build));
  Files out;
  out.reserve(rows.size());
  for (const auto& [filepath, localpath] : rows) {
    // The whole file is read into memory. The error message names the build id and the artifact's
    // filepath, not the local path.
    auto contents = files::read_all(in_datadir(datadir, localpath));
    if (!contents) return model::message(fmt::format("build {}: artifact {}: {}", build, filepath, contents.error()));
    out.push_back({filepath, std::move(*contents)});
  }
  return out;
}

}  // namespace

Result<> for_each_latest(const std::string& datadir, sqlite::Connection& conn, const std::string& what,
                         const std::function<Result<>(std::int64_t job, std::int64_t build, const Files& files)>& f) {
  auto jobs = VK_TRY(conn.collect(job_ids));
  Progress progress(what, jobs.size());
  return list_iter_result(
      [&](std::int64_t job) -> Result<> {
        // A job with no successful build is skipped without error, yet progress still counts it,
        // so the count reaches the number of jobs.
        if (auto build = VK_TRY(conn.find_opt(latest_successful_build, job)))
          VK_TRY(f(job, *build, VK_TRY(read_artifacts(datadir, conn, *build))));
        progress.step();
        return {};
      },
      jobs);
}

Result<std::int64_t> add_tag(sqlite::Connection& conn, const std::string& tag) {
  VK_TRY(conn.exec(insert_tag, tag));
  // Reads the id back by name after inserting it rather than relying on a last-insert id.
  return tag_id(conn, tag);
}

Result<std::int64_t> tag_id(sqlite::Connection& conn, const std::string& tag) {
  return VK_TRY(conn.find(find_tag, tag));
}

Result<> add_job_tag(sqlite::Connection& conn, std::int64_t tag, const std::string& value, std::int64_t job) {
  VK_TRY(conn.exec(insert_job_tag, tag, value, job));
  return {};
}

}  // namespace migrations::job_tags
