// 12 -> 13: the execution result as one code (exit code, signal × 256,
// stop signal × 65536, 65536 with a message for an aborted run) instead of
// a kind and a code; the indexes of failed builds, inputs, main binaries and
// artifact digests.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210712a {

namespace {

using layouts::Build;

constexpr std::int64_t stopped_unit = 65536;
constexpr std::int64_t signalled_unit = 256;

const sqlite::Collect<std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>>> old_results{
    "SELECT id, result_kind, result_code FROM build"};
const sqlite::Exec<std::int64_t, std::int64_t> set_code{"UPDATE new_build SET result_code = $2 WHERE id = $1"};
const sqlite::Collect<std::tuple<std::int64_t, std::int64_t, std::optional<std::string>>> new_results{
    "SELECT id, result_code, result_msg FROM build"};
const sqlite::Exec<std::int64_t, std::int64_t, std::optional<std::int64_t>> set_kind_and_code{
    "UPDATE new_build SET result_kind = $2, result_code = $3 WHERE id = $1"};

std::unexpected<model::Error> bad_encoding() { return model::message("bad encoding"); }

Result<std::int64_t> execution_new_of_old(std::int64_t kind, std::optional<std::int64_t> code) {
  if (kind == 3) {
    if (code) return bad_encoding();
    return stopped_unit;
  }
  if (!code) return bad_encoding();
  std::int64_t unit = 0;
  switch (kind) {
    case 0: unit = 1; break;
    case 1: unit = signalled_unit; break;
    case 2: unit = stopped_unit; break;
    default: return bad_encoding();
  }
  std::int64_t out = 0;
  if (__builtin_mul_overflow(*code, unit, &out)) return bad_encoding();
  return out;
}

// 65536 is both "stopped by signal 1" and "aborted", and only the message
// tells them apart (as the current schema reads it). So a Stopped 1 build
// (65536, no message) goes back to the old stopped kind (2, code 1), and
// only 65536 with a message becomes the old aborted kind (3, no code). An
// old aborted row without a message thus comes back as Stopped 1: the new
// encoding cannot hold that difference.
Result<std::tuple<std::int64_t, std::optional<std::int64_t>>> execution_old_of_new(
    std::int64_t code, const std::optional<std::string>& message) {
  using Old = std::tuple<std::int64_t, std::optional<std::int64_t>>;
  if (code == stopped_unit && message) return Old{3, std::nullopt};
  if (code <= 255) return Old{0, code};
  if (code <= 65535) return Old{1, code / signalled_unit};
  if (code <= 16777215) return Old{2, code / stopped_unit};
  return bad_encoding();
}

Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 12));
  VK_TRY(conn.exec_sql(layouts::create_build(Build::B13, "new_build")));
  VK_TRY(conn.exec_sql(
      "INSERT INTO new_build(id, uuid, start_d, start_ps, finish_d, finish_ps, result_code, result_msg, console, "
      "script, main_binary, user, job, input_id) SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, 0, "
      "result_msg, console, script, main_binary, user, job, input_id FROM build"));
  auto rows = VK_TRY(conn.collect(old_results));
  VK_TRY(list_iter_result(
      [&](const auto& row) -> Result<> {
        const auto& [id, kind, code] = row;
        return conn.exec(set_code, id, VK_TRY(execution_new_of_old(kind, code)));
      },
      rows));
  auto indexes = layouts::build_indexes_v13();
  indexes.push_back(vardek_db::schema::idx_build_artifact_sha256);
  VK_TRY(replace_table(conn, "build", indexes));
  return set_version(conn, 13);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 13));
  VK_TRY(conn.exec_sql(layouts::create_build(Build::B12r, "new_build")));
  VK_TRY(conn.exec_sql(
      "INSERT INTO new_build(id, uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_msg, console, "
      "script, main_binary, user, job, input_id) SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, 0, "
      "result_msg, console, script, main_binary, user, job, input_id FROM build"));
  auto rows = VK_TRY(conn.collect(new_results));
  VK_TRY(list_iter_result(
      [&](const auto& row) -> Result<> {
        const auto& [id, code, message] = row;
        const auto [kind, old_code] = VK_TRY(execution_old_of_new(code, message));
        return conn.exec(set_kind_and_code, id, kind, old_code);
      },
      rows));
  // The other three build indexes of version 13 went with the dropped table.
  VK_TRY(replace_table(conn, "build",
                             {"DROP INDEX idx_build_artifact_sha256", vardek_db::schema::idx_build_job_start}));
  return set_version(conn, 12);
}

}  // namespace

const Migration& migration() {
  static const Migration m{
      13,
      12,
      "2021-07-12a",
      "remove result_kind from build, add indexes idx_build_failed and idx_build_artifact_sha256",
      "add result_kind to build, remove indexes idx_build_failed and idx_build_artifact_sha256",
      migrate,
      rollback};
  return m;
}

}  // namespace migrations::steps::m20210712a
