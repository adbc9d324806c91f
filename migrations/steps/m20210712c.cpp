// 13 -> 14: each build's console and script move from the database into
// files beside its output, <job>/<uuid>/console.txt and script.txt; the
// database keeps their paths.
#include "migrations/steps/steps.hpp"

#include <sys/stat.h>

#include "migrations/layouts.hpp"
#include "model/console.hpp"
#include "platform/base/quote.hpp"
#include "records/asn.hpp"

namespace migrations::steps::m20210712c {

namespace {

using layouts::Build;
using representation::Bytes;

const sqlite::Collect<std::int64_t> build_ids{"SELECT b.id FROM build b, job WHERE b.job = job.id ORDER BY b.id"};
// One build at a time: consoles can be large, and the step holds only one.
const sqlite::Find<std::tuple<std::string, RawUuid, Bytes, std::string>, std::int64_t> stored{
    "SELECT job.name, b.uuid, b.console, b.script FROM build b, job WHERE b.job = job.id AND b.id = ?"};
const sqlite::Exec<std::int64_t, std::string, std::string> set_paths{
    "UPDATE new_build SET console = $2, script = $3 WHERE id = $1"};
const sqlite::Collect<std::tuple<std::int64_t, std::string, std::string>> paths{
    "SELECT id, console, script FROM build"};
const sqlite::Exec<std::int64_t, Bytes, std::string> set_contents{
    "UPDATE new_build SET console = $2, script = $3 WHERE id = $1"};

Result<std::vector<vardek::console_line>> decode_console(const std::string& der) {
  auto console = vardek::asn::decode_console(der);
  if (console) return std::move(*console);
  if (console.error() == "trailing bytes") return model::message("trailing bytes");
  return model::message("parse error: " + console.error());
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every entry must come back from the file as it went in (its time to the
// millisecond the file keeps): one whose text holds a line feed, or whose
// time does not fit, would be lost by the backward step, so it stops this one.
Result<> check_writable(std::int64_t id, const std::vector<vardek::console_line>& console) {
  for (std::size_t i = 0; i < console.size(); ++i) {
    const auto back = model::parse_console_exact(model::console_file({console[i]}));
    if (!back || back->size() != 1 || back->front().text != console[i].text)
      return model::message(fmt::format("build id {}: console entry {} ({}) cannot be kept in a console file", id,
                                        i + 1, base::quoted(console[i].text)));
  }
  return {};
}

// The console is decoded before anything is written, so that a build whose
// console fails leaves no file of its own behind.
Result<> save_console_and_script(const std::string& datadir, sqlite::Connection& conn, std::int64_t id,
                                 NewFiles& written) {
  const auto [job, uuid, console_der, script] = VK_TRY(conn.find(stored, id));
  const std::string dir = job + "/" + base::to_string(uuid.uuid);
  const std::string build_dir = VK_TRY(inside_datadir(datadir, dir, fmt::format("build id {}", id)));
  if (!is_directory(build_dir))
    return model::message(fmt::format("build id {}: its directory {} does not exist", id, build_dir));
  const auto console = VK_TRY(decode_console(console_der.data));
  VK_TRY(check_writable(id, console));
  const std::string script_path = dir + "/script.txt";
  const std::string console_path = dir + "/console.txt";
  auto write = [&](const std::string& relative, std::string_view contents) {
    written.before_creating(in_datadir(datadir, relative));
    return write_via_temporary(in_datadir(datadir, relative), contents);
  };
  VK_TRY(write(script_path, script));
  VK_TRY(write(console_path, model::console_file(console)));
  return conn.exec(set_paths, id, console_path, script_path);
}

Result<> migrate(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 13));
  VK_TRY(conn.exec_sql(layouts::create_build(Build::B14, "new_build")));
  VK_TRY(conn.exec_sql(
      "INSERT INTO new_build(id, uuid, start_d, start_ps, finish_d, finish_ps, result_code, result_msg, console, "
      "script, main_binary, user, job, input_id) SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, "
      "result_code, result_msg, '', '', main_binary, user, job, input_id FROM build"));
  auto ids = VK_TRY(conn.collect(build_ids));
  Progress progress("consoles and scripts written", ids.size());
  NewFiles written;
  auto done = [&]() -> Result<> {
    VK_TRY(list_iter_result(
        [&](std::int64_t id) -> Result<> {
          VK_TRY(save_console_and_script(datadir, conn, id, written));
          progress.step();
          return {};
        },
        ids));
    VK_TRY(replace_table(conn, "build", layouts::build_indexes_v13()));
    VK_TRY(sync_datadir(datadir));
    return set_version(conn, 14);
  }();
  if (!done) written.discard();
  return done;
}

// Reads both files back into the build's row; on success their paths join
// the files to remove once the step has committed.
Result<> read_console_and_script(const std::string& datadir, sqlite::Connection& conn, std::int64_t id,
                                 const std::string& console_path, const std::string& script_path,
                                 Removals& finished) {
  const std::string owner = fmt::format("build id {}", id);
  const std::string console_file = VK_TRY(inside_datadir(datadir, console_path, owner));
  const std::string script_file = VK_TRY(inside_datadir(datadir, script_path, owner));
  const std::string text = VK_TRY(checked(files::read_all(console_file)));
  const std::string script = VK_TRY(checked(files::read_all(script_file)));
  auto console = model::parse_console_exact(text);
  if (!console)
    return model::message(fmt::format("build id {}, {}: {}", id, console_path, model::error_text(console.error())));
  VK_TRY(conn.exec(set_contents, id, Bytes{vardek::asn::console_to_str(*console)}, script));
  finished.push_back(console_file);
  finished.push_back(script_file);
  return {};
}

Result<Removals> rollback(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 14));
  VK_TRY(conn.exec_sql(layouts::create_build(Build::B13, "new_build")));
  VK_TRY(conn.exec_sql(
      "INSERT INTO new_build(id, uuid, start_d, start_ps, finish_d, finish_ps, result_code, result_msg, console, "
      "script, main_binary, user, job, input_id) SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, "
      "result_code, result_msg, x'', '', main_binary, user, job, input_id FROM build"));
  auto rows = VK_TRY(conn.collect(paths));
  Progress progress("consoles and scripts read back", rows.size());
  Removals finished;
  VK_TRY(list_iter_result(
      [&](const auto& row) -> Result<> {
        const auto& [id, console_path, script_path] = row;
        VK_TRY(read_console_and_script(datadir, conn, id, console_path, script_path, finished));
        progress.step();
        return {};
      },
      rows));
  VK_TRY(replace_table(conn, "build", layouts::build_indexes_v13()));
  VK_TRY(set_version(conn, 13));
  // The files go once every build is converted and the step has committed.
  return finished;
}

}  // namespace

const Migration& migration() {
  static const Migration m{14, 13, "2021-07-12c", "store script, console on disk",
                                 "store script, console in database", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210712c
