// Version 3: removes successful builds whose main binary is none of their
// artifacts, with their artifact and input rows. Their files stay: the
// fixup prints each build's directory on standard output for the operator.
#include "migrations/steps/steps.hpp"

#include <fmt/format.h>

#include <iostream>

namespace migrations::steps::m20210308 {

namespace {

using vardek_db::BuildTag;
using vardek_db::Id;

constexpr std::int64_t version = 3;

// id, UUID, job name. At this version main_binary holds the binary's path
// in the build.
using BrokenBuild = std::tuple<Id<BuildTag>, RawUuid, std::string>;
const sqlite::Collect<BrokenBuild> broken_builds{
    "SELECT b.id, b.uuid, job.name FROM build b, job WHERE result_kind = 0 AND result_code = 0 AND main_binary IS "
    "NOT NULL AND job.id = b.job AND (SELECT COUNT(*) FROM build_artifact a WHERE a.build = b.id and a.filepath = "
    "b.main_binary) = 0"};
const sqlite::Exec<Id<BuildTag>> remove_build_files{"DELETE FROM build_file WHERE build = ?"};

Result<> repair(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, version));
  auto builds = VK_TRY(conn.collect(broken_builds));
  return list_iter_result(
      [&](const BrokenBuild& row) -> Result<> {
        const auto& [id, uuid, job] = row;
        const std::string text = base::to_string(uuid.uuid);
        std::cout << fmt::format("Removing job {}.\nPlease clean up data files in {}\n", text,
                                 in_datadir(datadir, job + "/" + text))
                  << std::flush;
        VK_TRY(conn.exec(vardek_db::build::remove, id));
        // Foreign keys are off while the tool runs: without these, the rows
        // would name a build that no longer exists.
        VK_TRY(conn.exec(vardek_db::build_artifact::remove_by_build, id));
        VK_TRY(conn.exec(remove_build_files, id));
        return {};
      },
      builds);
}

}  // namespace

const Fixup& fixup() {
  static const Fixup f{"fixup-2021-03-08",
                             "Remove broken builds as fixed in commit 7c3e91a0d54b28f6e1a9c07d3b5f82e4a6d19c5b. Note "
                             "that the files on disk have to be removed manually.",
                             version, repair};
  return f;
}

}  // namespace migrations::steps::m20210308
