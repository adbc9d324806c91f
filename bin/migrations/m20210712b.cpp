/*
 * Fixup for schema version 13: collects the artifact rows whose file path ends in .build-hashes or
 * README.md, in two queries, and hands the joined list to grej::remove_artifacts.
 */
#include "bin/migrations/m20210712b.hpp"

namespace m20210712b {

namespace {

using grej::Result;

constexpr std::int64_t version = 13;

const sqlite::Collect<grej::ArtifactFile> build_hashes{
    "SELECT id, localpath, build FROM build_artifact WHERE filepath LIKE '%.build-hashes'"};
// SQLite's LIKE ignores ASCII case by default, so readme.md and paths such as docs/README.md match
// as well.
const sqlite::Collect<grej::ArtifactFile> readmes{
    "SELECT id, localpath, build FROM build_artifact WHERE filepath LIKE '%README.md'"};

Result<grej::Removals> repair(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, version));
  auto artifacts = VK_TRY(conn.collect(build_hashes));
  auto more = VK_TRY(conn.collect(readmes));
  // No path can end in both patterns, so the joined list holds each row once.
  artifacts.insert(artifacts.end(), more.begin(), more.end());
  return grej::remove_artifacts(datadir, conn, artifacts);
}

}  // namespace

const grej::Fixup& fixup() {
  static const grej::Fixup f{"fixup-2021-07-12b", "Remove build-hashes and README from artifacts.", version,
                             repair};
  return f;
}

}  // namespace m20210712b
