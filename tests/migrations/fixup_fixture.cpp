/*
 * Builds data directories for the fixup tests: write creates vardek.sqlite3 at a chosen schema
 * version, fills it with job, user, build and artifact rows, and writes the artifact files. tables
 * supplies that version's CREATE statements, insert_build its build INSERT, and below the
 * <job>/<uuid>/<folder>/<filepath> layout that localpath also uses. All rows, the application id
 * and user_version go in one transaction committed at the end. Any sqlite or file error is turned
 * into an exception by ok, so a half-built directory never reaches a test unnoticed.
 */
#include "tests/migrations/fixup_fixture.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>

#include "migrations/framework.hpp"
#include "migrations/layouts.hpp"
#include "db/vardek_db.hpp"
#include "platform/base/sha256.hpp"

namespace fixup_fixture {

namespace {

namespace fs = std::filesystem;
namespace schema = vardek_db::schema;

// Unwraps a sqlite result or throws runtime_error with the described error. For a void result it
// only checks for failure.
template <typename T>
T ok(sqlite::Result<T> r) {
  if (!r) throw std::runtime_error(sqlite::describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Same as above for file results, whose error is already a string.
template <typename T>
T ok(files::Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Only versions 3, 12, 13 and 14 have layouts; any other version falls through to the throw.
// Version 3 has a second artifact-shaped table, build_file, and no access list or tag tables.
// Versions 12 to 14 differ only in the build layout.
std::vector<std::string> tables(std::int64_t version) {
  switch (version) {
    case 3:
      return {schema::create_job, migrations::layouts::create_build(migrations::layouts::Build::B1),
              migrations::layouts::create_artifact(migrations::layouts::Artifact::A3),
              migrations::layouts::create_artifact(migrations::layouts::Artifact::A3, "build_file"), migrations::layouts::create_user(migrations::layouts::User::U2)};
    case 12:
    case 13:
    case 14:
      return {schema::create_job,
              migrations::layouts::create_build(version == 12   ? migrations::layouts::Build::B12
                                    : version == 13 ? migrations::layouts::Build::B13
                                                    : migrations::layouts::Build::B14),
              migrations::layouts::create_artifact(migrations::layouts::Artifact::A3),
              migrations::layouts::create_user(migrations::layouts::User::U6),
              schema::create_access_list,
              schema::create_tag,
              schema::create_job_tag};
  }
  throw std::invalid_argument(fmt::format("no fixture for version {}", version));
}

// The columns every version shares, then those of the version: the old
// execution result (kind 0, exited) up to 12, the uploader from 7 on.
std::string insert_build(std::int64_t version) {
  // Worked example: at version 3, old_result is true and with_user false, giving "... job,
  // result_kind) VALUES (?, ..., CAST(? AS BLOB), ?, ?, 0)". At version 14 both are false and true
  // respectively, giving "... job, user) VALUES (..., ?, ?, ?, 1)". The user 1 is the single row
  // write inserts. Five placeholders remain in every case, matching add_build's five bound values.
  const bool old_result = version <= 12, with_user = version >= 7;
  return fmt::format(
      "INSERT INTO build (uuid, start_d, start_ps, finish_d, finish_ps, result_code, console, script, job{}{}) "
      "VALUES (?, 18800, 0, 18800, 0, ?, {}, ?, ?{}{})",
      old_result ? ", result_kind" : "", with_user ? ", user" : "", version >= 14 ? "?" : "CAST(? AS BLOB)",
      old_result ? ", 0" : "", with_user ? ", 1" : "");
}

const std::string empty_console("\x30\x00", 2);  // DER of the empty console list

const sqlite::Exec<std::string> add_job{"INSERT INTO job (name) VALUES (?)"};
const sqlite::Find<std::int64_t> last_id{"SELECT last_insert_rowid()"};
const sqlite::Find<std::int64_t, std::int64_t, std::string> artifact_id{
    "SELECT id FROM build_artifact WHERE build = ? AND filepath = ?"};
// Version 3 keeps the main binary as text. Binding an optional writes NULL when the build has
// none.
const sqlite::Exec<std::optional<std::string>, std::int64_t> set_main_path{
    "UPDATE build SET main_binary = ? WHERE id = ?"};
// From version 4 the column holds an artifact id, found through artifact_id.
const sqlite::Exec<std::int64_t, std::int64_t> set_main_id{"UPDATE build SET main_binary = ? WHERE id = ?"};

// <job>/<uuid>/<folder>/<filepath>, where the server kept a build's files.
std::string below(const Build& b, std::string_view folder, const std::string& filepath) {
  // For example, job "alpha", folder "output" and filepath "bin/a" give "alpha/<uuid
  // text>/output/bin/a".
  return fmt::format("{}/{}/{}/{}", b.job, base::to_string(b.uuid), folder, filepath);
}

// Parent directories are created first, so nested filepaths such as bin/tool.deb get their
// folders.
void put_file(const std::string& path, const std::string& contents) {
  ok(files::make_directories(fs::path(path).parent_path().string()));
  ok(files::write_file(path, contents));
}

}  // namespace

base::Uuid uuid(std::uint8_t n) {
  base::Uuid u;
  // Byte i is 0x11 * (i % 8) + n, cast to 8 bits. For n = 1 the bytes run 0x01, 0x12, 0x23, ...
  // and repeat from byte 8. Two different n therefore differ in every byte.
  for (std::size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<std::uint8_t>(0x11 * (i % 8) + n);
  return u;
}

// The relative path under output/ that write stores as localpath from version 4 on.
std::string localpath(const Build& b, const std::string& filepath) { return below(b, "output", filepath); }

void write(const std::string& datadir, std::int64_t version, const std::vector<Build>& builds) {
  auto conn = ok(sqlite::Connection::open(vardek_db::database_path(datadir), true));
  // One transaction for all rows and both version stamps. A throw before the COMMIT leaves nothing
  // committed.
  ok(conn->exec_sql("BEGIN"));
  for (const std::string& sql : tables(version)) ok(conn->exec_sql(sql));
  // The version-3 user layout has no restricted column. The single insert gives alice row id 1,
  // which later build rows name as their user.
  ok(conn->exec_sql(version == 3 ? "INSERT INTO user (username, password_hash, password_salt, scrypt_n, scrypt_r, "
                                   "scrypt_p) VALUES ('alice', x'00', x'11', 16384, 8, 1)"
                                 : "INSERT INTO user (username, password_hash, password_salt, scrypt_n, scrypt_r, "
                                   "scrypt_p, restricted) VALUES ('alice', x'00', x'11', 16384, 8, 1, false)"));
  const sqlite::Exec<migrations::RawUuid, std::int64_t, std::string, std::string, std::int64_t> add_build{
      insert_build(version)};

  // Maps job names to row ids, so each job is inserted only once, the first time a build names it.
  // last_insert_rowid supplies the new id.
  std::map<std::string, std::int64_t> jobs;
  for (const auto& b : builds) {
    if (!jobs.contains(b.job)) {
      ok(conn->exec(add_job, b.job));
      jobs[b.job] = ok(conn->find(last_id));
    }
    if (version != 3 && !b.inputs.empty()) throw std::invalid_argument("build_file exists only at version 3");
    const std::string dir = b.job + "/" + base::to_string(b.uuid);
    // The default console and script paths use the same <job>/<uuid> prefix as below(). Before
    // version 14 the fixed console value and "make\n" are stored instead.
    const bool paths = version >= 14;
    ok(conn->exec(add_build, migrations::RawUuid{b.uuid}, b.exit_code,
                  paths ? b.console.value_or(dir + "/console.txt") : empty_console,
                  paths ? b.script.value_or(dir + "/script.txt") : std::string("make\n"), jobs[b.job]));
    // Id of the build just inserted, used by its file rows and the main-binary update.
    const std::int64_t build = ok(conn->find(last_id));
    // Both tables are walked for every build. Outside version 3 the inputs list is empty (checked
    // above), so build_file's INSERT is never executed where that table does not exist.
    for (const auto& [table, folder, list] :
         {std::tuple{"build_artifact", "output", &b.artifacts}, std::tuple{"build_file", "input", &b.inputs}}) {
      const sqlite::Exec<std::string, std::string, representation::Bytes, std::int64_t, std::int64_t> add_file{
          fmt::format("INSERT INTO {} (filepath, localpath, sha256, size, build) VALUES (?, ?, ?, ?, ?)", table)};
      for (const Artifact& a : *list) {
        const std::string relative = below(b, folder, a.filepath);
        const std::string full = migrations::in_datadir(datadir, relative);
        // With on_disk false only the row is written. Its digest and size still come from
        // contents.
        if (a.on_disk) put_file(full, a.contents);
        // Version 3 stores the absolute path under datadir; later versions store the path relative
        // to it.
        ok(conn->exec(add_file, a.filepath, version == 3 ? full : relative, base::sha256(a.contents),
                      static_cast<std::int64_t>(a.contents.size()), build));
      }
    }
    // At version 3 the filepath text is stored even if it names no artifact. Later versions look
    // up the id of this build's artifact with that filepath, so it must match one of them.
    if (version == 3) ok(conn->exec(set_main_path, b.main_binary, build));
    else if (b.main_binary) ok(conn->exec(set_main_id, ok(conn->find(artifact_id, build, *b.main_binary)), build));
  }
  // Both stamps are set inside the transaction, so a database is never left with rows but no
  // version.
  ok(conn->exec(vardek_db::set_application_id));
  ok(conn->exec_sql(fmt::format("PRAGMA user_version = {}", version)));
  ok(conn->exec_sql("COMMIT"));
}

}  // namespace fixup_fixture
