// 2 -> 3: the size of every artifact and input file.
#include "migrations/steps/steps.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "migrations/layouts.hpp"

namespace migrations::steps::m20210218 {

namespace {

using representation::Bytes;

// The two tables have had the same layouts; the statements differ only in
// the table's name.
struct Requests {
  // Name of the live table. The rebuilt copy is named new_ plus this name until replace_table
  // swaps it in.
  std::string table;
  // Reads every row in the version-2 form: id, filepath, localpath, sha256, build, with no size.
  sqlite::Collect<std::tuple<std::int64_t, std::string, std::string, Bytes, std::int64_t>> get_all;
  // Writes one row into the new table with size placed between sha256 and build, as the column
  // list of the statement orders them.
  sqlite::Exec<std::int64_t, std::string, std::string, Bytes, std::int64_t, std::int64_t> insert;
  // The target table gets no column list, so the A0 layout's columns must be, in order, id,
  // filepath, localpath, sha256, build. The size column is left out simply by not selecting it.
  std::string copy_back;
};

Requests requests(const std::string& table) {
  return {table,
          {fmt::format("SELECT id, filepath, localpath, sha256, build FROM {}", table)},
          {fmt::format("INSERT INTO new_{} (id, filepath, localpath, sha256, size, build) VALUES (?, ?, ?, ?, ?, ?)",
                       table)},
          fmt::format("INSERT INTO new_{0} SELECT id, filepath, localpath, sha256, build FROM {0}", table)};
}

// Built on first call and then shared by migrate and rollback.
const Requests& artifacts() {
  static const Requests r = requests("build_artifact");
  return r;
}
const Requests& inputs() {
  static const Requests r = requests("build_file");
  return r;
}

// The size in bytes of the file at an absolute path, as the stored paths of
// this version are.
Result<std::int64_t> file_size(const std::string& path) {
  struct stat st {};
  // A missing or unreadable file makes the whole step fail with the path and the system's reason.
  if (::stat(path.c_str(), &st) != 0) return model::message(fmt::format("stat {}: {}", path, std::strerror(errno)));
  return static_cast<std::int64_t>(st.st_size);
}

Result<> add_sizes(sqlite::Connection& conn, const Requests& r) {
  // Any failure below returns before replace_table, so the old table is not swapped out.
  VK_TRY(conn.exec_sql(layouts::create_artifact(layouts::Artifact::A3, "new_" + r.table)));
  auto rows = VK_TRY(conn.collect(r.get_all));
  VK_TRY(list_iter_result(
      [&](const auto& row) -> Result<> {
        const auto& [id, filepath, localpath, sha256, build] = row;
        // The size is read from disk through localpath, which is absolute at this version.
        // filepath only names the file in the error message.
        auto size = file_size(localpath);
        if (!size)
          return model::message(fmt::format("size of {} {} of build {}: {}", r.table, filepath, build,
                                            model::error_text(size.error())));
        return conn.exec(r.insert, id, filepath, localpath, sha256, *size, build);
      },
      rows));
  return replace_table(conn, r.table);
}

Result<> drop_sizes(sqlite::Connection& conn, const Requests& r) {
  VK_TRY(conn.exec_sql(layouts::create_artifact(layouts::Artifact::A0, "new_" + r.table)));
  VK_TRY(conn.exec_sql(r.copy_back));
  return replace_table(conn, r.table);
}

Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 2));
  VK_TRY(add_sizes(conn, artifacts()));
  // Artifacts go first. If an input file then fails, the artifact table has already been replaced
  // when the error is returned.
  VK_TRY(add_sizes(conn, inputs()));
  return set_version(conn, 3);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 3));
  VK_TRY(drop_sizes(conn, artifacts()));
  VK_TRY(drop_sizes(conn, inputs()));
  return set_version(conn, 2);
}

}  // namespace

const Migration& migration() {
  static const Migration m{3, 2, "2021-02-18", "add column size to build_file and build_artifact",
                                 "remove column size to build_file and build_artifact", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210218
