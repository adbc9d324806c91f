// Version 12: pellux.deb and pellux.txz are no artifacts of a build.
#include "migrations/steps/steps.hpp"

namespace migrations::steps::m20210707a {

namespace {


// Every step here only runs while the schema is at version 12, and check_version stops the fixup
// before any row is read if it is not.
constexpr std::int64_t version = 12;

// Matches whole paths exactly, so only artifacts stored under these bare names are selected.
const sqlite::Collect<ArtifactFile> pellux{
    "SELECT id, localpath, build FROM build_artifact WHERE filepath = 'pellux.deb' OR filepath = 'pellux.txz'"};

// The removals list that remove_artifacts returns is what the fixup hands back.
Result<Removals> repair(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, version));
  auto artifacts = VK_TRY(conn.collect(pellux));
  return remove_artifacts(datadir, conn, artifacts);
}

}  // namespace

const Fixup& fixup() {
  static const Fixup f{"fixup-2021-07-07a", "Remove pellux.deb and pellux.txz that ended up in the build.",
                             version, repair};
  return f;
}

}  // namespace migrations::steps::m20210707a
