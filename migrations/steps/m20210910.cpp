// Version 14: builds that stored the console's path as their script's and
// the other way round get them back in place.
#include "migrations/steps/steps.hpp"

namespace migrations::steps::m20210910 {

namespace {

using vardek_db::BuildTag;
using vardek_db::Id;

constexpr std::int64_t version = 14;

using Paths = std::tuple<Id<BuildTag>, std::string, std::string>;
const sqlite::Collect<Paths> mixed_up{
    "SELECT id, console, script FROM build WHERE console LIKE '%/script.txt' AND script LIKE '%/console.txt'"};
const sqlite::Exec<Id<BuildTag>, std::string, std::string> set_paths{
    "UPDATE build SET console = $2, script = $3 WHERE id = $1"};

Result<> repair(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, version));
  auto builds = VK_TRY(conn.collect(mixed_up));
  return list_iter_result(
      [&](const Paths& b) -> Result<> {
        const auto& [id, console, script] = b;
        VK_TRY(conn.exec(set_paths, id, script, console));
        return {};
      },
      builds);
}

}  // namespace

const Fixup& fixup() {
  static const Fixup f{"fixup-2021-09-10", "Undo builds with script and console mixed up.", version,
                             repair};
  return f;
}

}  // namespace migrations::steps::m20210910
