// 0 -> 1: the build's main binary, named by its path among the artifacts.
#include "migrations/steps/steps.hpp"

#include <fmt/format.h>

#include "migrations/layouts.hpp"
#include "platform/base/text.hpp"

namespace migrations::steps::m20210126 {

namespace {


const sqlite::Collect<std::int64_t> build_ids{"SELECT id FROM build"};
const sqlite::Collect<std::tuple<std::int64_t, std::string>, std::int64_t> binaries{
    "SELECT id, filepath FROM build_artifact WHERE build = ? AND filepath LIKE 'bin/%'"};
const sqlite::Exec<std::int64_t, std::string> set_main_binary{"UPDATE build SET main_binary = $2 WHERE id = $1"};

// The backward step leaves the application id set (and __tmp_build), so the
// version check alone would only say "wrong version": say what to do.
Result<> check_not_rolled_back(sqlite::Connection& conn) {
  auto checked = check_version(conn, 0, 0);
  if (checked || VK_TRY(conn.find(vardek_db::get_application_id)) != vardek_db::application_id ||
      VK_TRY(conn.find(vardek_db::get_version)) != 0)
    return checked;
  return model::message(fmt::format(
      "{}: rollback-2021-01-26 brought this database back to version 0 and left its application id and the "
      "table __tmp_build, so this step cannot run on it again. Restore the backup made before the rollback, "
      "or clear both with: sqlite3 vardek.sqlite3 'DROP TABLE IF EXISTS __tmp_build; PRAGMA application_id = 0'",
      model::error_text(checked.error())));
}

Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_not_rolled_back(conn));
  VK_TRY(conn.exec_sql("ALTER TABLE build ADD COLUMN main_binary TEXT"));
  auto ids = VK_TRY(conn.collect(build_ids));
  VK_TRY(list_iter_result(
      [&](std::int64_t id) -> Result<> {
        auto found = VK_TRY(conn.collect(binaries, id));
        if (found.empty()) {
          logging::debug(log_source(), "No binaries for build id {}", id);
        } else if (found.size() == 1) {
          VK_TRY(conn.exec(set_main_binary, id, std::get<1>(found.front())));
        } else {
          std::vector<std::string> paths;
          for (const auto& [artifact, path] : found) paths.push_back(path);
          logging::warn(log_source(), "More than one binary for build id {}", id);
          logging::debug(log_source(), "binaries: [{}]", fmt::join(paths, ";"));
        }
        return {};
      },
      ids));
  VK_TRY(conn.exec(vardek_db::set_application_id));
  return set_version(conn, 1);
}

// The old table stays behind as __tmp_build: SQLite of that time could not
// drop a column, and the step never removed the copy.
Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 1));
  VK_TRY(conn.exec_sql("ALTER TABLE build RENAME TO __tmp_build"));
  VK_TRY(conn.exec_sql(layouts::create_build(layouts::Build::B0)));
  VK_TRY(conn.exec_sql(
      "INSERT INTO build SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_code, "
      "result_msg, console, script, job FROM __tmp_build"));
  return set_version(conn, 0);
}

}  // namespace

const Migration& migration() {
  static const Migration m{1, 0, "2021-01-26", "add column main_binary to build",
                                 "remove column main_binary from build", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210126
