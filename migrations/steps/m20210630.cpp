// 9 -> 10: the readme.md job tag from the latest successful build.
#include "migrations/steps/steps.hpp"

#include <fmt/format.h>

#include "migrations/job_tags.hpp"
#include "model/error.hpp"
#include "model/outputs.hpp"
#include "records/vardek.hpp"

namespace migrations::steps::m20210630 {

namespace {


// Tag name shared by migrate and rollback, so both address the same tag row.
const std::string readme_tag = "readme.md";

const sqlite::Exec<std::int64_t> remove_job_tags{"DELETE FROM job_tag where tag = ?"};
const sqlite::Exec<std::int64_t> remove_tag{"DELETE FROM tag where id = ?"};

Result<> migrate(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 9));
  // The tag is created even if no job ends up with a readme. A job without one gets no job_tag
  // row.
  const std::int64_t readme = VK_TRY(job_tags::add_tag(conn, readme_tag));
  VK_TRY(job_tags::for_each_latest(
      datadir, conn, "Jobs searched for a readme",
      [&](std::int64_t job, std::int64_t, const job_tags::Files& files) -> Result<> {
        // "README.md" itself, else the first file of that name in a directory.
        if (auto contents = model::find_readme(files)) VK_TRY(job_tags::add_job_tag(conn, readme, *contents, job));
        return {};
      }));
  return set_version(conn, 10);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 10));
  // migrate keeps no record of the id, so the rollback looks the tag up again by its name.
  const std::int64_t readme = VK_TRY(job_tags::tag_id(conn, readme_tag));
  VK_TRY(conn.exec(remove_job_tags, readme));
  // Deleted after its job_tag rows, so that no remaining row names a tag that no longer exists.
  VK_TRY(conn.exec(remove_tag, readme));
  return set_version(conn, 9);
}

}  // namespace

const Migration& migration() {
  static const Migration m{10, 9, "2021-06-30", "add readme.md tag", "remove readme.md tag", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210630
