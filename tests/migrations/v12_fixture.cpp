/*
 * Builds a data directory in the form a schema-12 server leaves it, for the migration tests. write
 * opens the database file, creates that version's tables and fills them inside one transaction:
 * users, one job row per distinct job name, builds, and artifacts whose contents also go to disk
 * under <job>/<uuid>/output/. Only after all rows are in does it tag job 1, set the application id
 * and user_version 12, and commit. uuid_of gives reproducible UUIDs from a counter, and sample
 * gathers builds covering each result kind and shared digests.
 */
#include "tests/migrations/v12_fixture.hpp"

#include <filesystem>
#include <map>

#include "migrations/layouts.hpp"
#include "db/vardek_db.hpp"
#include "platform/base/sha256.hpp"
#include "records/asn.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/harness.hpp"

namespace v12_fixture {

namespace {

using dbtest::value;
using representation::Bytes;

// Copies the UUID's 16 bytes into a string, so the build's uuid column receives the raw form
// rather than the textual one.
std::string raw(const base::Uuid& u) { return std::string(reinterpret_cast<const char*>(u.bytes.data()), 16); }

// Every user gets the same fixed hash, salt and scrypt parameters; only the id, name and
// restricted flag vary.
const sqlite::Exec<std::int64_t, std::string, bool> add_user{
    "INSERT INTO user (id, username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p, restricted) "
    "VALUES (?, ?, x'00112233', x'44556677', 16384, 8, 1, ?)"};
const sqlite::Exec<std::string> add_job{"INSERT INTO job (name) VALUES (?)"};
// ?2 and ?3 both receive the start day in write, and the picosecond parts are fixed literals, so
// each build finishes on the day it starts.
const sqlite::Exec<std::string, std::int64_t, std::int64_t, std::int64_t, std::optional<std::int64_t>,
                   std::optional<std::string>, Bytes, std::string, std::int64_t, std::int64_t, std::optional<Bytes>>
    add_build{
        "INSERT INTO build (uuid, start_d, start_ps, finish_d, finish_ps, result_kind, result_code, result_msg, "
        "console, script, user, job, input_id) "
        "VALUES (?1, ?2, 0, ?3, 60000000000000, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"};
// localpath is relative to the data directory, and sha256 holds the 32 raw digest bytes.
const sqlite::Exec<std::string, std::string, Bytes, std::int64_t, std::int64_t> add_artifact{
    "INSERT INTO build_artifact (filepath, localpath, sha256, size, build) VALUES (?, ?, ?, ?, ?)"};
// main_binary points at an artifact row, so it can only be set after that artifact has been
// inserted.
const sqlite::Exec<std::int64_t, std::int64_t> set_main_binary{"UPDATE build SET main_binary = ? WHERE id = ?"};
// Returns the rowid of the last insert on this connection; each read has to come straight after
// the insert it refers to.
const sqlite::Find<std::int64_t> last_id{"SELECT last_insert_rowid()"};

}  // namespace

// Each step goes through value, which throws on failure, so the first failing statement stops the
// run before COMMIT is reached.
void write(const std::string& datadir, const Data& data) {
  namespace schema = vardek_db::schema;
  // database_path places the database file inside datadir.
  auto conn = value(sqlite::Connection::open(vardek_db::database_path(datadir), true));
  value(conn->exec_sql("BEGIN"));
  // The build, artifact and user tables take their version-12 layouts from the migration layouts;
  // the other tables use the current schema's statements. All of them are created before any row
  // is inserted.
  for (const std::string& sql :
       {schema::create_job, migrations::layouts::create_build(migrations::layouts::Build::B12), migrations::layouts::create_artifact(migrations::layouts::Artifact::A3),
        migrations::layouts::create_user(migrations::layouts::User::U6), schema::create_access_list, schema::create_tag, schema::create_job_tag,
        schema::idx_build_job_start})
    value(conn->exec_sql(sql));
  // Only the user named "nologin" is stored as restricted; in sample that is user 1.
  for (const User& u : data.users) value(conn->exec(add_user, u.id, u.name, u.name == "nologin"));
  // Maps each job name to its row id, so a job is inserted only for the first build that names it.
  // Ids follow first appearance: in sample, alpha is 1, beta 2 and gamma 3.
  std::map<std::string, std::int64_t> jobs;
  for (const Build& b : data.builds) {
    if (!jobs.contains(b.job)) {
      value(conn->exec(add_job, b.job));
      jobs[b.job] = value(conn->find(last_id));
    }
    // Wrapped as Bytes so that the digest binds as a blob; when absent the column gets NULL.
    const std::optional<Bytes> input_id = b.input_id ? std::optional<Bytes>(*b.input_id) : std::nullopt;
    // A given console_der is stored exactly as given; otherwise the console lines are encoded. The
    // start day also serves as the finish day.
    value(conn->exec(add_build, raw(b.uuid), b.start_day, b.start_day, std::int64_t{b.result_kind}, b.result_code,
                     b.result_msg, Bytes{b.console_der.value_or(vardek::asn::console_to_str(b.console))}, b.script,
                     b.user, jobs[b.job], input_id));
    // Read before the artifact inserts, because each of those moves last_insert_rowid.
    const std::int64_t build = value(conn->find(last_id));
    // Relative to datadir, built from the job name and the UUID's text form. It is created even
    // for a build with no artifacts.
    const std::string dir = b.job + "/" + base::to_string(b.uuid);
    std::filesystem::create_directories(std::filesystem::path(datadir) / dir);
    for (const File& f : b.artifacts) {
      const std::string local = dir + "/output/" + f.filepath;
      std::filesystem::create_directories((std::filesystem::path(datadir) / local).parent_path());
      harness::write_file(datadir + "/" + local, f.contents);
      // The digest and size come from the contents themselves, so equal contents (the three
      // "SHARED" files in sample) share one digest.
      value(conn->exec(add_artifact, f.filepath, local, Bytes{base::sha256(f.contents)},
                       static_cast<std::int64_t>(f.contents.size()), build));
      // Here last_id is the artifact row just inserted. When no artifact's filepath equals
      // main_binary, the build's main_binary stays unset.
      if (b.main_binary == f.filepath) value(conn->exec(set_main_binary, value(conn->find(last_id)), build));
    }
  }
  value(conn->exec_sql("INSERT INTO tag (tag) VALUES ('section')"));
  // Tag 1 is the 'section' row just inserted into the empty tag table, and job 1 is the first job
  // written ("alpha" in sample).
  value(conn->exec_sql("INSERT INTO job_tag (tag, value, job) VALUES (1, 'Unikernel', 1)"));
  // The version markers are written last, so the database only claims version 12 once every row is
  // in place.
  value(conn->exec(vardek_db::set_application_id));
  value(conn->exec_sql("PRAGMA user_version = 12"));
  value(conn->exec_sql("COMMIT"));
}

// Stores n big-endian in the last four bytes, so every distinct n gives a distinct UUID (n = 1
// sets byte 15 to 1). Byte 6 carries version 4 in its high nibble and byte 8 the variant bits; the
// remaining bytes stay zero.
base::Uuid uuid_of(std::uint32_t n) {
  base::Uuid u;
  for (int i = 0; i < 4; ++i) u.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  u.bytes[0] = 0xc1;
  u.bytes[6] = 0x40;  // version 4
  u.bytes[8] = 0x80;
  return u;
}

// Console deltas are in nanoseconds, each a whole number of milliseconds (1'500'000'000 is 1.5 s),
// so the millisecond console files of later versions can hold them exactly.
Data sample() {
  Data d;
  d.users = {{1, "nologin"}, {7, "debian-builder"}};
  // The only build that has an input id. README.md and copy.txt sit beside the main binary, and
  // copy.txt shares its contents with both of beta's artifacts.
  d.builds.push_back({.job = "alpha",
                      .uuid = uuid_of(1),
                      .start_day = 19000,
                      .console = {{1'500'000'000, "b"}, {250'000'000, "a"}},
                      .script = "#!/bin/sh\nmake\n",
                      .artifacts = {{"bin/alpha.hvt", "ALPHA-IMAGE"},
                                    {"README.md", "# alpha\n"},
                                    {"copy.txt", "SHARED"}},
                      .main_binary = "bin/alpha.hvt",
                      .user = 7,
                      .input_id = base::sha256("alpha inputs")});
  // Signalled with code 9. Its single console line has a colon inside the text, and it has no
  // artifacts and the default user 1.
  d.builds.push_back({.job = "alpha",
                      .uuid = uuid_of(2),
                      .start_day = 19001,
                      .result_kind = 1,
                      .result_code = 9,
                      .console = {{2'000'000'000, "x:y"}},
                      .script = "make twice\n"});
  // Two artifacts with the same contents in one build, plus alpha's copy.txt, give three artifacts
  // with a single digest.
  d.builds.push_back({.job = "beta",
                      .uuid = uuid_of(3),
                      .start_day = 19002,
                      .console = {{0, "start"}},
                      .script = "dpkg-buildpackage\n",
                      .artifacts = {{"bin/beta.deb", "SHARED"}, {"copies/copy.txt", "SHARED"}},
                      .main_binary = "bin/beta.deb"});
  // Aborted: there is no code, only a message, and the console is left empty.
  d.builds.push_back({.job = "beta",
                      .uuid = uuid_of(4),
                      .start_day = 19003,
                      .result_kind = 3,
                      .result_code = std::nullopt,
                      .result_msg = "out of disk",
                      .script = "fill\n"});
  // Stopped with code 1, uploaded by user 7.
  d.builds.push_back({.job = "gamma",
                      .uuid = uuid_of(5),
                      .start_day = 19004,
                      .result_kind = 2,
                      .result_code = 1,
                      .console = {{5'000'000, "stopped"}},
                      .script = "stop\n",
                      .user = 7});
  // result_kind keeps its default 0, so this build exited, here with code 2.
  d.builds.push_back({.job = "gamma",
                      .uuid = uuid_of(6),
                      .start_day = 19005,
                      .result_code = 2,
                      .console = {{10'000'000, "exit 2"}},
                      .script = "false\n"});
  return d;
}

}  // namespace v12_fixture
