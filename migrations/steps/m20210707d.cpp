// Version 12: artifact paths lose a leading "./".
#include "migrations/steps/steps.hpp"

namespace migrations::steps::m20210707d {

namespace {

using vardek_db::BuildArtifactTag;
using vardek_db::Id;

constexpr std::int64_t version = 12;

using Artifact = std::tuple<Id<BuildArtifactTag>, std::string>;
// In LIKE, '.' and '/' match only themselves and '%' matches any run, so only paths beginning with
// "./" are selected; "../x" is not.
const sqlite::Collect<Artifact> dotted{"SELECT id, filepath FROM build_artifact WHERE filepath LIKE './%'"};
const sqlite::Exec<Id<BuildArtifactTag>, std::string> set_filepath{"UPDATE build_artifact SET filepath = $2 WHERE id = $1"};

// Only rows change and no file is touched, so repair returns no removals.
Result<> repair(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, version));
  auto artifacts = VK_TRY(conn.collect(dotted));
  return list_iter_result(
      [&](const Artifact& a) -> Result<> {
        // The SELECT gives only paths whose first segment is ".".
        const auto& [id, filepath] = a;
        // Drops exactly the two characters "./": "./bin/k.hvt" becomes "bin/k.hvt", while "././x"
        // becomes "./x" and loses one prefix per run.
        VK_TRY(conn.exec(set_filepath, id, filepath.substr(2)));
        return {};
      },
      artifacts);
}

}  // namespace

const Fixup& fixup() {
  static const Fixup f{"fixup-2021-07-07d", "Remove ./ from filepath.", version, repair};
  return f;
}

}  // namespace migrations::steps::m20210707d
