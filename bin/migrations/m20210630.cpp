/*
 * Takes the database from schema version 9 to 10 and back. Migrating creates the readme_tag tag
 * and, for each job that job_tags::for_each_latest visits, stores the readme model::find_readme
 * picks from its files under that tag. Rolling back finds the tag by the same name and deletes its
 * job rows, then the tag itself. Each step first checks its starting version, and migration()
 * pairs the two steps for the command line.
 */
#include "bin/migrations/m20210630.hpp"

#include <fmt/format.h>

#include "bin/migrations/job_tags.hpp"
#include "model/model.hpp"
#include "records/vardek.hpp"

namespace m20210630 {

namespace {

using grej::Result;

const std::string readme_tag = "readme.md";

const sqlite::Exec<std::int64_t> remove_job_tags{"DELETE FROM job_tag where tag = ?"};
const sqlite::Exec<std::int64_t> remove_tag{"DELETE FROM tag where id = ?"};

Result<> migrate(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 9));
  // add_tag gives the new tag's id, which every job row added below refers to.
  const std::int64_t readme = VK_TRY(job_tags::add_tag(conn, readme_tag));
  VK_TRY(job_tags::for_each_latest(
      datadir, conn, "Jobs searched for a readme",
      [&](std::int64_t job, std::int64_t, const job_tags::Files& files) -> Result<> {
        // "README.md" itself, else the first file of that name in a directory.
        if (auto contents = model::find_readme(files)) VK_TRY(job_tags::add_job_tag(conn, readme, *contents, job));
        return {};
      }));
  return grej::set_version(conn, 10);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 10));
  const std::int64_t readme = VK_TRY(job_tags::tag_id(conn, readme_tag));
  // The job rows go before the tag row they name.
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
