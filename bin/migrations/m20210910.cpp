/*
 * Fixup for schema version 14: finds the builds whose console path ends in /script.txt while their
 * script path ends in /console.txt, and swaps those two columns row by row through
 * grej::list_iter_result.
 */
#include "bin/migrations/m20210910.hpp"

namespace m20210910 {

namespace {

using grej::Result;
using vardek_db::BuildTag;
using vardek_db::Id;

constexpr std::int64_t version = 14;

using Paths = std::tuple<Id<BuildTag>, std::string, std::string>;
// Only rows wrong in both columns are taken; a build with just one misplaced path is left as it
// is.
const sqlite::Collect<Paths> mixed_up{
    "SELECT id, console, script FROM build WHERE console LIKE '%/script.txt' AND script LIKE '%/console.txt'"};
const sqlite::Exec<Id<BuildTag>, std::string, std::string> set_paths{
    "UPDATE build SET console = $2, script = $3 WHERE id = $1"};

Result<> repair(const std::string&, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, version));
  auto builds = VK_TRY(conn.collect(mixed_up));
  return grej::list_iter_result(
      [&](const Paths& b) -> Result<> {
        const auto& [id, console, script] = b;
        // set_paths writes $2 to console and $3 to script, so passing script before console swaps
        // them.
        VK_TRY(conn.exec(set_paths, id, script, console));
        return {};
      },
      builds);
}

}  // namespace

const grej::Fixup& fixup() {
  static const grej::Fixup f{"fixup-2021-09-10", "Undo builds with script and console mixed up.", version,
                             repair};
  return f;
}

}  // namespace m20210910
