// 11 -> 12: the input id of every build, from the digests of its three input artifacts.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"
#include "platform/base/sha256.hpp"

namespace migrations::steps::m20210706 {

namespace {

using representation::Bytes;

// One row per build that has all three input artifacts, with their digests.
const sqlite::Collect<std::tuple<std::int64_t, Bytes, Bytes, Bytes>> input_digests{
    "SELECT b.id, opam.sha256, env.sha256, system.sha256 "
    "FROM build b, build_artifact opam, build_artifact env, build_artifact system "
    "WHERE opam.filepath = 'opam-switch' AND env.filepath = 'build-environment' "
    "AND system.filepath = 'system-packages' "
    "AND opam.build = b.id AND env.build = b.id AND system.build = b.id"};
const sqlite::Exec<std::int64_t, Bytes> set_input_id{"UPDATE build SET input_id = $2 WHERE id = $1"};

// The input id is SHA-256 over the three digests in this order, the value
// the server computes for new uploads; other builds keep NULL.
Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 11));
  VK_TRY(conn.exec_sql("ALTER TABLE build ADD COLUMN input_id BLOB"));
  auto rows = VK_TRY(conn.collect(input_digests));
  Progress progress("Builds given an input id", rows.size());
  VK_TRY(list_iter_result(
      [&](const std::tuple<std::int64_t, Bytes, Bytes, Bytes>& row) -> Result<> {
        const auto& [build, opam_switch, environment, system_packages] = row;
        VK_TRY(conn.exec(set_input_id, build,
                         Bytes{base::sha256(opam_switch.data + environment.data + system_packages.data)}));
        progress.step();
        return {};
      },
      rows));
  return set_version(conn, 12);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 12));
  VK_TRY(conn.exec_sql(layouts::create_build(layouts::Build::B11, "new_build")));
  VK_TRY(conn.exec_sql(
      "INSERT INTO new_build SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_code, "
      "result_msg, console, script, main_binary, user, job FROM build"));
  VK_TRY(replace_table(conn, "build", {vardek_db::schema::idx_build_job_start}));
  return set_version(conn, 11);
}

}  // namespace

const Migration& migration() {
  static const Migration m{12, 11, "2021-07-06", "add a input_id column to the build table",
                                 "remove the input_id column from the build table", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210706
