/*
 * Builds a data directory in the B0 build, A0 artifact and U0 user layouts: one SQLite database
 * holding the job, build, build_artifact, build_file and user tables, plus a directory for each
 * build under <job>/<uuid> with its files. write() does all database changes in one transaction
 * and writes each file before inserting the row that points at it. sample() gives a fixed set of
 * builds chosen to exercise the migration steps. many() gives a larger, regular set.
 * unikernel_switch() produces the opam switch text that both use.
 */
#include "tests/migrations/v0_fixture.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "migrations/layouts.hpp"
#include "db/vardek_db.hpp"
#include "platform/base/sha256.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "records/asn.hpp"

namespace v0_fixture {

namespace {

// Unwraps a database result or throws its described error, so any failing statement aborts write()
// with an exception; for a void result it only checks.
template <typename T>
T ok(sqlite::Result<T> r) {
  if (!r) throw std::runtime_error(sqlite::describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The UUID's sixteen raw bytes as a string, the form the build table's uuid column takes in this
// layout.
std::string raw(const base::Uuid& u) { return std::string(reinterpret_cast<const char*>(u.bytes.data()), 16); }

void put_file(const std::filesystem::path& path, const std::string& contents) {
  // Creates the missing parent directories first, so a nested filepath such as "bin/alpha.hvt" or
  // "docs/README.md" can be written directly.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Jobs are looked up by id after insertion through last_id rather than job_id, so job_id is not
// needed by write().
const sqlite::Exec<std::string> add_job{"INSERT INTO job (name) VALUES (?)"};
const sqlite::Find<std::int64_t, std::string> job_id{"SELECT id FROM job WHERE name = ?"};
const sqlite::Exec<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                   std::optional<std::int64_t>, std::optional<std::string>, representation::Bytes, std::string,
                   std::int64_t>
    add_build{
        "INSERT INTO build (uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_code, result_msg, "
        "console, script, job) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"};
// Gives the rowid of the most recent insert on this connection, used both for the job id and for
// the build id that file rows refer to.
const sqlite::Find<std::int64_t> last_id{"SELECT last_insert_rowid()"};

}  // namespace

void write(const std::string& datadir, const std::vector<Build>& builds) {
  // Opened with true, as the database is created here; the tables come from the layout definitions
  // rather than from the current schema.
  auto conn = ok(sqlite::Connection::open(vardek_db::database_path(datadir), true));
  ok(conn->exec_sql("BEGIN"));
  for (const std::string& sql :
       {vardek_db::schema::create_job, migrations::layouts::create_build(migrations::layouts::Build::B0),
        migrations::layouts::create_artifact(migrations::layouts::Artifact::A0), migrations::layouts::create_artifact(migrations::layouts::Artifact::A0, "build_file"),
        migrations::layouts::create_user(migrations::layouts::User::U0)})
    ok(conn->exec_sql(sql));
  // A single fixed user row, independent of the builds, so the user table is never empty.
  ok(conn->exec_sql(
      "INSERT INTO user (username, password_hash, password_salt, password_iter) "
      "VALUES ('alice', x'00112233', x'44556677', 10000)"));
  // Each job name is inserted once, on its first build, and its id is remembered for later builds
  // of the same job.
  std::map<std::string, std::int64_t> jobs;
  for (const Build& b : builds) {
    if (!jobs.contains(b.job)) {
      ok(conn->exec(add_job, b.job));
      jobs[b.job] = ok(conn->find(last_id));
    }
    std::int64_t job = jobs[b.job];
    // Finish lies on the same day as start, 3'600'000'000'000'000 units later, which is 3600 times
    // the sample's one-second value of 1'000'000'000'000. The console is stored as its encoded
    // bytes.
    ok(conn->exec(add_build, raw(b.uuid), b.start_day, b.start_ps, b.start_day, b.start_ps + 3'600'000'000'000'000,
                  std::int64_t{b.result_kind}, b.result_code, b.result_msg,
                  representation::Bytes{vardek::asn::console_to_str(b.console)}, b.script, job));
    std::int64_t build = ok(conn->find(last_id));
    // The server kept a directory for every build, with or without files.
    const std::filesystem::path dir = std::filesystem::path(datadir) / b.job / base::to_string(b.uuid);
    std::filesystem::create_directories(dir);
    // Artifacts go under output/ and into build_artifact; inputs go under input/ and into
    // build_file. Both tables have the same columns, so one statement text, differing only by
    // table name, serves both.
    for (const auto& [table, folder, files] :
         {std::tuple{"build_artifact", "output", &b.artifacts}, std::tuple{"build_file", "input", &b.inputs}}) {
      const sqlite::Exec<std::string, std::string, representation::Bytes, std::int64_t> add_file{
          fmt::format("INSERT INTO {} (filepath, localpath, sha256, build) VALUES (?, ?, ?, ?)", table)};
      for (const File& f : *files) {
        // localpath is stored as the full path including datadir, so it is absolute whenever
        // datadir is. sha256 is stored as the raw digest bytes of the contents.
        const std::filesystem::path local = dir / folder / f.filepath;
        put_file(local, f.contents);
        ok(conn->exec(add_file, f.filepath, local.string(), representation::Bytes{base::sha256(f.contents)}, build));
      }
    }
  }
  ok(conn->exec_sql("COMMIT"));
}

std::string unikernel_switch(const std::string& name, bool metrics) {
  // In the raw string, {0} is the package name and {1} is either the metrics package entry with
  // its trailing space or nothing; the doubled braces are literal braces of the opam package
  // block.
  return fmt::format(R"(opam-version: "2.0"
compiler: ["ocaml-base-compiler.4.14.0"]
roots: ["{0}.1.0"]
installed: [{1}"{0}.1.0" "ocaml-base-compiler.4.14.0"]
package "{0}" {{
  opam-version: "2.0"
  name: "{0}"
  version: "1.0"
  synopsis: "The {0} unikernel"
  description: "It runs {0}."
  depends: ["ocaml"]
}}
)",
                     name, metrics ? "\"metrics-influx.0.3\" " : "");
}

namespace {

// Puts n big-endian into the last four bytes, so n = 258 gives 0x01 0x02 in bytes 14 and 15. It
// then fixes byte 0, the version nibble in byte 6 and the variant bits in byte 8, which gives
// every n a distinct, well-formed version-4 UUID.
base::Uuid uuid_of(std::uint32_t n) {
  base::Uuid u;
  for (int i = 0; i < 4; ++i) u.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  u.bytes[0] = 0x5a;
  u.bytes[6] = 0x40;  // version 4
  u.bytes[8] = 0x80;
  return u;
}

// The same two input files for every build of a job; only build-environment mentions the job, so
// both alpha builds share identical inputs.
std::vector<File> inputs_of(const std::string& job) {
  return {{"build-environment", "PATH=/usr/bin\nJOB=" + job + "\n"}, {"system-packages", "libc6 2.36\n"}};
}

}  // namespace

std::vector<Build> sample() {
  // Time-of-day values are counted in this unit: one second is 10^12, so 5 * second is five
  // seconds after the start of the day.
  const std::int64_t second = 1'000'000'000'000;
  std::vector<Build> out;
  // A unikernel with metrics; its inputs are artifacts too, and it has two READMEs.
  out.push_back({"alpha", uuid_of(1), 18700, 5 * second, 0, 0, std::nullopt,
                 {{1'500'000'000, "b"}, {250'000'000, "a"}}, "#!/bin/sh\nmake\n",
                 {{"bin/alpha.hvt", "ALPHA-IMAGE"},
                  {"opam-switch", unikernel_switch("alpha", true)},
                  {"build-environment", "PATH=/usr/bin\n"},
                  {"system-packages", "libc6 2.36\n"},
                  {"docs/README.md", "# the docs readme\n"},
                  {"README.md", "# alpha\n"}},
                 inputs_of("alpha")});
  // A later build of alpha with two binaries: no main binary can be chosen.
  out.push_back({"alpha", uuid_of(2), 18701, 0, 0, 0, std::nullopt, {{2'000'000'000, "x:y"}}, "make twice\n",
                 {{"bin/a.hvt", "A"}, {"bin/b.hvt", "B"}, {"opam-switch", unikernel_switch("alpha", false)}},
                 inputs_of("alpha")});
  // A Debian package whose artifact shares its digest with another build's.
  out.push_back({"beta", uuid_of(3), 18702, 0, 0, 0, std::nullopt, {}, "dpkg-buildpackage\n",
                 {{"bin/beta.deb", "SHARED"}, {"opam-switch", unikernel_switch("beta", false)}, {"copy.txt", "SHARED"}},
                 inputs_of("beta")});
  // Failures of every kind, without artifacts.
  out.push_back({"beta", uuid_of(4), 18703, 0, 1, 9, std::nullopt, {{0, "killed"}}, "sleep\n", {}, {}});
  // A kind-2 result with code 1.
  out.push_back({"gamma", uuid_of(5), 18704, 0, 2, 1, std::nullopt, {}, "stop\n", {}, {}});
  // A kind-3 result with no code but a message.
  out.push_back({"gamma", uuid_of(6), 18705, 0, 3, std::nullopt, std::string("out of disk"), {}, "fill\n", {}, {}});
  // A kind-0 result whose code, 2, is not zero.
  out.push_back({"gamma", uuid_of(7), 18706, 0, 0, 2, std::nullopt, {{10'000'000, "exit 2"}}, "false\n", {}, {}});
  return out;
}

std::vector<Build> many(std::size_t n) {
  std::vector<Build> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Builds cycle through 50 jobs, and the start day advances once every 50 builds. For example,
    // i = 123 gives job-23, day 18002 and uuid_of(124).
    std::string job = fmt::format("job-{:02}", i % 50);
    // The image differs for every build. The switch alternates metrics on even i, and
    // system-packages repeats every seven builds, so many artifacts share a digest. No inputs are
    // written.
    out.push_back({job, uuid_of(static_cast<std::uint32_t>(i + 1)), 18000 + static_cast<std::int64_t>(i / 50), 0, 0, 0,
                   std::nullopt, {{2'000'000'000, "done"}, {1'000'000'000, "building"}}, "make\n",
                   {{"bin/" + job + ".hvt", fmt::format("IMAGE {}", i)},
                    {"opam-switch", unikernel_switch(job, i % 2 == 0)},
                    {"build-environment", "PATH=/usr/bin\n"},
                    {"system-packages", fmt::format("libc6 2.36\nbuild {}\n", i % 7)}},
                   {}});
  }
  return out;
}

}  // namespace v0_fixture
