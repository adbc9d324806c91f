// Version 13: build-hashes and README files are no artifacts.
#include "migrations/steps/steps.hpp"

namespace migrations::steps::m20210712b {

namespace {


constexpr std::int64_t version = 13;

// Any path ending in ".build-hashes" matches, in whatever directory it lies.
const sqlite::Collect<ArtifactFile> build_hashes{
    "SELECT id, localpath, build FROM build_artifact WHERE filepath LIKE '%.build-hashes'"};
// Any path ending in "README.md" matches, whatever comes before it.
const sqlite::Collect<ArtifactFile> readmes{
    "SELECT id, localpath, build FROM build_artifact WHERE filepath LIKE '%README.md'"};

// Refuses to run unless the schema is at version 13.
Result<Removals> repair(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, version));
  auto artifacts = VK_TRY(conn.collect(build_hashes));
  auto more = VK_TRY(conn.collect(readmes));
  // Joining the lists lets remove_artifacts run once; no path ends in both patterns, so no row
  // appears twice.
  artifacts.insert(artifacts.end(), more.begin(), more.end());
  return remove_artifacts(datadir, conn, artifacts);
}

}  // namespace

const Fixup& fixup() {
  static const Fixup f{"fixup-2021-07-12b", "Remove build-hashes and README from artifacts.", version,
                             repair};
  return f;
}

}  // namespace migrations::steps::m20210712b
