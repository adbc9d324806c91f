/*
 * Fixup for schema version 12: collects the artifact rows whose file path is exactly pellux.deb or
 * pellux.txz and hands them to grej::remove_artifacts, whose removals are the result.
 */
#include "bin/migrations/m20210707a.hpp"

namespace m20210707a {

namespace {

using grej::Result;

constexpr std::int64_t version = 12;

// Equality, not LIKE: a path such as bin/pellux.deb is not selected.
const sqlite::Collect<grej::ArtifactFile> pellux{
    "SELECT id, localpath, build FROM build_artifact WHERE filepath = 'pellux.deb' OR filepath = 'pellux.txz'"};

Result<grej::Removals> repair(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, version));
  auto artifacts = VK_TRY(conn.collect(pellux));
  return grej::remove_artifacts(datadir, conn, artifacts);
}

}  // namespace

const grej::Fixup& fixup() {
  static const grej::Fixup f{"fixup-2021-07-07a", "Remove pellux.deb and pellux.txz that ended up in the build.",
                             version, repair};
  return f;
}

}  // namespace m20210707a
