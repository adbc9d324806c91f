#include "bin/migrations/m20210630.hpp"

#include <fmt/format.h>

#include "model/model.hpp"
#include "records/vardek.hpp"

namespace m20210630 {

namespace {

using grej::Result;

const std::string readme_tag = "readme.md";

const sqlite::Exec<std::string> add_tag{"INSERT INTO tag (tag) VALUES (?)"};
const sqlite::Find<std::int64_t, std::string> tag_id{"SELECT id FROM tag where tag = ?"};
const sqlite::Collect<std::int64_t> job_ids{"SELECT id FROM job"};
// The same three statements as 2021-06-29: the job's latest successful
// build and its artifacts.
const sqlite::FindOpt<std::int64_t, std::int64_t> latest_successful_build{
    "SELECT b.id FROM build b WHERE b.job = ? AND b.result_kind = 0 AND b.result_code = 0 "
    "ORDER BY b.start_d DESC, b.start_ps DESC LIMIT 1"};
const sqlite::Collect<std::tuple<std::string, std::string>, std::int64_t> build_artifacts{
    "SELECT a.filepath, a.localpath FROM build_artifact a WHERE a.build = ?"};
const sqlite::Exec<std::int64_t, std::string, std::int64_t> add_job_tag{
    "INSERT INTO job_tag (tag, value, job) VALUES (?, ?, ?)"};
const sqlite::Exec<std::int64_t> remove_job_tags{"DELETE FROM job_tag where tag = ?"};
const sqlite::Exec<std::int64_t> remove_tag{"DELETE FROM tag where id = ?"};

// The contents of every artifact of the build, in the order of the rows.
Result<std::vector<vardek::output_file>> read_artifacts(const std::string& datadir, sqlite::Connection& conn,
                                                        std::int64_t build) {
  auto rows = VK_TRY(conn.collect(build_artifacts, build));
  std::vector<vardek::output_file> out;
  out.reserve(rows.size());
  for (const auto& [filepath, localpath] : rows) {
    auto contents = files::read_all(grej::in_datadir(datadir, localpath));
    if (!contents) return model::message(fmt::format("build {}: artifact {}: {}", build, filepath, contents.error()));
    out.push_back({filepath, std::move(*contents)});
  }
  return out;
}

Result<> migrate(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 9));
  VK_TRY(conn.exec(add_tag, readme_tag));
  const std::int64_t readme = VK_TRY(conn.find(tag_id, readme_tag));
  const auto tag_job = [&](std::int64_t job) -> Result<> {
    auto build = VK_TRY(conn.find_opt(latest_successful_build, job));
    if (!build) return {};
    auto artifacts = VK_TRY(read_artifacts(datadir, conn, *build));
    // "README.md" itself, else the first file of that name in a directory.
    if (auto contents = model::find_readme(artifacts)) VK_TRY(conn.exec(add_job_tag, readme, *contents, job));
    return {};
  };
  auto jobs = VK_TRY(conn.collect(job_ids));
  grej::Progress progress("Jobs searched for a readme", jobs.size());
  VK_TRY(grej::list_iter_result(
      [&](std::int64_t job) -> Result<> {
        VK_TRY(tag_job(job));
        progress.step();
        return {};
      },
      jobs));
  return grej::set_version(conn, 10);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 10));
  const std::int64_t readme = VK_TRY(conn.find(tag_id, readme_tag));
  VK_TRY(conn.exec(remove_job_tags, readme));
  VK_TRY(conn.exec(remove_tag, readme));
  return grej::set_version(conn, 9);
}

}  // namespace

const grej::Migration& migration() {
  static const grej::Migration m{10, 9, "2021-06-30", "add readme.md tag", "remove readme.md tag", migrate, rollback};
  return m;
}

}  // namespace m20210630
