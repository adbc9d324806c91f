// 4 -> 5: the main binary named by its artifact's id instead of its path.
#include "migrations/steps/steps.hpp"

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210602 {

namespace {

using representation::Bytes;

// A build row with the main binary in one of its two forms: the artifact's
// path (version 4) or its id (version 5).
template <typename MainBinary>
using Row = std::tuple<std::int64_t, RawUuid, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                       std::int64_t, std::optional<std::int64_t>, std::optional<std::string>, Bytes, std::string,
                       std::optional<MainBinary>, std::int64_t>;

// Column order shared by both statements and by Row. rebuild reads id at position 0 and
// main_binary at position 11.
constexpr std::string_view columns =
    "id, uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_code, result_msg, console, script, "
    "main_binary, job";

// One statement per form of the main binary. From and To choose the tuple types a row is read and
// written as.
template <typename MainBinary>
const sqlite::Collect<Row<MainBinary>> get_all{"SELECT " + std::string(columns) + " FROM build"};

template <typename MainBinary>
const sqlite::Exec<Row<MainBinary>> insert{"INSERT INTO new_build (" + std::string(columns) +
                                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"};

// Matches on build as well as filepath, so a path is only resolved among that build's own
// artifacts.
const sqlite::Find<std::int64_t, std::int64_t, std::string> artifact_id{
    "SELECT id FROM build_artifact WHERE build = $1 AND filepath = $2"};
const sqlite::Find<std::string, std::int64_t> artifact_path{"SELECT filepath FROM build_artifact WHERE id = ?"};

// Rebuilds the table in `layout`, the main binary of each row turned into
// its other form by `convert` (build id, old value).
template <typename From, typename To, typename F>
Result<> rebuild(sqlite::Connection& conn, layouts::Build layout, F&& convert) {
  // new_build is filled completely before replace_table puts it in place of build.
  VK_TRY(conn.exec_sql(layouts::create_build(layout, "new_build")));
  auto rows = VK_TRY(conn.collect(get_all<From>));
  VK_TRY(list_iter_result(
      [&](const Row<From>& row) -> Result<> {
        // A NULL main_binary stays NULL. convert runs only for rows that have a value.
        const std::optional<From>& old = std::get<11>(row);
        std::optional<To> main_binary;
        if (old) main_binary = VK_TRY(convert(std::get<0>(row), *old));
        // Every column except main_binary is copied by position, unchanged.
        Row<To> out{std::get<0>(row), std::get<1>(row), std::get<2>(row), std::get<3>(row), std::get<4>(row),
                    std::get<5>(row), std::get<6>(row), std::get<7>(row), std::get<8>(row), std::get<9>(row),
                    std::get<10>(row), main_binary, std::get<12>(row)};
        VK_TRY(conn.exec(insert<To>, out));
        return {};
      },
      rows));
  // idx_build_job_start has been on build since the 2021-04-27 step, so it is passed along with
  // the table being replaced.
  return replace_table(conn, "build", {vardek_db::schema::idx_build_job_start});
}

Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 4));
  // The extra parentheses keep the comma in the template argument list from splitting the macro's
  // argument.
  VK_TRY((rebuild<std::string, std::int64_t>(
      conn, layouts::Build::B5, [&](std::int64_t build, const std::string& path) -> Result<std::int64_t> {
        return conn.find(artifact_id, build, path);
      })));
  return set_version(conn, 5);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 5));
  VK_TRY((rebuild<std::int64_t, std::string>(
      conn, layouts::Build::B4,
      [&](std::int64_t, std::int64_t artifact) -> Result<std::string> { return conn.find(artifact_path, artifact); })));
  return set_version(conn, 4);
}

}  // namespace

const Migration& migration() {
  static const Migration m{5, 4, "2021-06-02", "build.main_binary foreign key", "build.main_binary filepath",
                                 migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210602
