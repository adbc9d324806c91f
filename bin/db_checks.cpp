// vardek-db verify-input-id, verify-data-dir, verify-cache-dir and
// extract-build: the database read together with the files beside it.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "bin/db_tool.hpp"
#include "db/vardek_db.hpp"
#include "model/model.hpp"
#include "model/console.hpp"
#include "model/read.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "platform/base/quote.hpp"
#include "platform/process/process.hpp"
#include "records/asn.hpp"
#include "viz/viz.hpp"

namespace db_tool {

namespace {

namespace fs = std::filesystem;
namespace rep = representation;

// Builds with a null input_id are left out, so they are never compared with anything.
const sqlite::Collect<rep::Bytes> input_ids{"SELECT DISTINCT input_id FROM build WHERE input_id IS NOT NULL"};
// For one input id, the main binary digest of each matching build, with that build's uuid and job
// name; a build whose main_binary is null matches no artifact and gives no row.
const sqlite::Collect<std::tuple<rep::Bytes, base::Uuid, std::string>, rep::Bytes> main_artifact_hash{
    "SELECT a.sha256, b.uuid, j.name FROM build_artifact a, build b, job j"
    " WHERE b.input_id = ? AND a.id = b.main_binary AND b.job = j.id"};
// Only logged as the total before the per-row walk in check_data_dir; nothing is compared against
// it.
const sqlite::Find<std::int64_t> num_build_artifacts{"SELECT count(*) FROM build_artifact"};
// Read one row at a time through iter in check_data_dir, not collected into memory.
const sqlite::Collect<std::tuple<std::string, base::Uuid, fs::path, rep::Bytes, std::int64_t>> build_artifacts{
    "SELECT job.name, b.uuid, a.filepath, a.sha256, a.size FROM build_artifact a, build b, job"
    " WHERE a.build = b.id AND b.job = job.id"};
// The console and script paths come as stored, relative to the data directory, and are joined onto
// it in check_data_dir.
const sqlite::Collect<std::tuple<std::string, base::Uuid, fs::path, fs::path>> script_and_console{
    "SELECT job.name, b.uuid, b.console, b.script FROM build b, job WHERE job.id = b.job"};
// One row per successful build and artifact ending in ".debug".
const sqlite::Collect<std::tuple<base::Uuid, std::string, std::optional<rep::Bytes>, std::optional<rep::Bytes>>>
    builds_vizdeps_q{
        "SELECT b.uuid, (SELECT name FROM job WHERE id = b.job) AS job_name,"
        " ba_opam_switch.sha256 hash_opam_switch, ba_debug_bin.sha256 hash_debug_bin FROM build AS b"
        " LEFT JOIN build_artifact AS ba_opam_switch"
        " ON ba_opam_switch.build = b.id AND ba_opam_switch.filepath = 'opam-switch'"
        " LEFT JOIN build_artifact AS ba_debug_bin"
        " ON ba_debug_bin.build = b.id AND ba_debug_bin.filepath LIKE '%.debug'"
        " WHERE b.main_binary IS NOT NULL"};

// Two hex digits per byte, a space after every second byte and another
// after every eighth.
std::string grouped_hex(std::string_view bytes) {
  // Worked example: eight bytes 01..08 give "0102 0304 0506 0708" followed by two spaces, because
  // the eighth byte meets both rules; an empty input gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
    if ((i + 1) % 2 == 0) out += ' ';
    if ((i + 1) % 8 == 0) out += ' ';
  }
  return out;
}

// The whole file, or the system's message.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  std::string data;
  std::array<char, 65536> buf{};
  // Reads until read returns 0 at end of file; a read interrupted by a signal (EINTR) is simply
  // retried.
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) data.append(buf.data(), static_cast<std::size_t>(n));
    else if (n == 0) break;
    else if (errno != EINTR) {
      // The message is taken before close, because close may change errno.
      std::string message = std::strerror(errno);
      ::close(fd);
      return std::unexpected(message);
    }
  }
  ::close(fd);
  return data;
}

// A database failure stays one ("Database error: %a"); the rest are messages.
Outcome<> model_failure(const model::Error& e) {
  // Only the sqlite::Error alternative keeps its own type; every other model error becomes a Msg
  // holding pp_error's text.
  if (const auto* d = std::get_if<sqlite::Error>(&e)) return std::unexpected(Failure{*d});
  return std::unexpected(Msg{model::pp_error(e)});
}

}  // namespace

// A mismatch is only logged as a warning; the result fails only when a database query fails.
Outcome<> verify_input_id(const std::string& datadir) {
  auto conn = connect(datadir, false);
  if (!conn) return std::unexpected(conn.error());
  sqlite::Connection& c = **conn;
  auto ids = db(c.collect(input_ids));
  if (!ids) return std::unexpected(ids.error());
  for (const rep::Bytes& input_id : *ids) {
    // One query per distinct id, so the number of queries grows with the number of ids.
    auto rows = db(c.collect(main_artifact_hash, input_id));
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) continue;
    // Each build is compared with the first one only.
    const auto& [first_hash, first_uuid, first_job] = rows->front();
    // With rows A, B and C, where B and C differ from A but match each other, both B and C are
    // warned about against A; B and C are never compared with each other.
    for (auto it = rows->begin() + 1; it != rows->end(); ++it) {
      const auto& [hash, uuid, job] = *it;
      // Both digests are raw bytes, compared byte for byte; grouped_hex is used only to show them.
      if (hash.data == first_hash.data) continue;
      logging::warn(src(), "job {} input id {} with two different hashes ({}, {}), build {} and {}", first_job,
                    grouped_hex(input_id.data), grouped_hex(first_hash.data), grouped_hex(hash.data),
                    base::to_string(first_uuid), base::to_string(uuid));
    }
  }
  return {};
}

namespace {

// A console or script path is <job>/<uuid>/<file>.
void verify_job_and_uuid(const std::string& job, const base::Uuid& uuid, const fs::path& path) {
  // Iterating a path yields its components, so "job/uuid/console" gives three segments; only the
  // first two are checked against the row.
  std::vector<std::string> segments;
  for (const auto& segment : path) segments.push_back(segment.string());
  // With fewer than two components nothing can be compared, so an error is logged and the job and
  // uuid checks are skipped.
  if (segments.size() < 2) {
    logging::err(src(), "path is not of form <job>/<uuid>/...: {}", path.string());
    return;
  }
  if (segments[0] != job) logging::warn(src(), "job names do not match: {} vs {}", job, segments[0]);
  if (segments[1] != base::to_string(uuid))
    logging::warn(src(), "uuid does not match: {} vs {}", base::to_string(uuid), segments[1]);
}

// Every entry below the data directory that is no directory, relative to it.
std::expected<std::vector<std::string>, std::string> files_below(const fs::path& datadir) {
  // The error_code overloads keep the walk from throwing: the first error ends it, and the whole
  // listing fails with no partial list.
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(datadir, ec), end; !ec && it != end; it.increment(ec)) {
    // A link is listed, never followed.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    // Relative paths such as "job/uuid/file" have the same form as the entries put into tracked,
    // so the two can be compared directly.
    if (!fs::is_directory(st)) files.push_back(it->path().lexically_relative(datadir).string());
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", datadir.string(), ec.message()));
  return files;
}

// The database against the files; the paths it accounts for go to `tracked`.
Outcome<> check_data_dir(const fs::path& datadir, std::set<std::string>& tracked) {
  const std::string database = vardek_db::database_path(datadir.string());
  logging::info(src(), "connecting to {}", database);
  auto conn = connect(datadir.string(), false);
  if (!conn) return std::unexpected(conn.error());
  sqlite::Connection& c = **conn;
  auto total = db(c.find(num_build_artifacts));
  if (!total) return std::unexpected(total.error());
  logging::info(src(), "total: {} artifacts", *total);

  std::int64_t count = 0;
  auto each_artifact = [&](std::tuple<std::string, base::Uuid, fs::path, rep::Bytes, std::int64_t> row)
      -> std::optional<std::string> {
    const auto& [job, uuid, filepath, digest, size] = row;
    // Progress is logged every 100 rows, counting rows skipped as already tracked.
    if (++count % 100 == 0) logging::info(src(), "{}", count);
    const std::string rel = model::artifact_path(rep::file{filepath, digest.data, size}).string();
    // A stored file shared by many rows is read for the first of them only.
    if (tracked.contains(rel)) return std::nullopt;
    const std::string full = (datadir / rel).string();
    auto data = read_whole(full);
    // A missing file is logged and left out of tracked, and the walk goes on; the check does not
    // fail because of it.
    if (!data) {
      logging::err(src(), "file {} not present: {}", full, data.error());
      return std::nullopt;
    }
    // The path is tracked before the size and hash checks, so a mismatching file is reported as
    // mismatching and never also as untracked.
    tracked.insert(rel);
    if (static_cast<std::int64_t>(data->size()) != size)
      logging::err(src(), "File {} has different size (in DB {} on disk {})", full, size, data->size());
    // base::sha256 gives raw digest bytes, matching the form stored in the database.
    if (const std::string actual = base::sha256(*data); actual != digest.data)
      logging::err(src(), "File {} has different hash (in DB {} on disk {})", full, grouped_hex(digest.data),
                   grouped_hex(actual));
    // Every row returns no message, so a problem with one file never stops iteration; only an
    // error from the database ends it.
    return std::nullopt;
  };
  if (auto r = db(c.iter(build_artifacts, each_artifact)); !r) return r;

  auto builds = db(c.collect(script_and_console));
  if (!builds) return std::unexpected(builds.error());
  // Unlike artifacts, a missing or non-regular console or script file fails the whole check at
  // once.
  for (const auto& [job, uuid, console, script] : *builds) {
    verify_job_and_uuid(job, uuid, console);
    verify_job_and_uuid(job, uuid, script);
    for (const fs::path& rel : {console, script}) {
      const fs::path full = datadir / rel;
      std::error_code ec;
      // fs::status follows links, so a link to a regular file passes.
      const fs::file_status st = fs::status(full, ec);
      if (ec) return std::unexpected(Msg{fmt::format("file {} not present: {}", full.string(), ec.message())});
      if (!fs::is_regular_file(st)) return std::unexpected(Msg{fmt::format("file {} is not a file", full.string())});
    }
    tracked.insert(console.string());
    tracked.insert(script.string());
  }
  return {};
}

}  // namespace

// The steps run in order: list the files, check them against the database, then warn about every
// listed file that was not tracked.
Outcome<> verify_data_dir(const std::string& datadir_text) {
  const fs::path datadir(datadir_text);
  auto files = files_below(datadir);
  // A failed listing stops the check before the database is opened.
  if (!files) return std::unexpected(Msg{files.error()});
  logging::info(src(), "files in filesystem: {}", files->size());
  // Seeded so that the file of this name at the top of the data directory is not reported as
  // untracked.
  std::set<std::string> tracked{"vardek.sqlite3"};
  Outcome<> outcome = check_data_dir(datadir, tracked);
  // Reported whatever the outcome, so a check that stopped early still shows
  // what it did not reach.
  std::sort(files->begin(), files->end());
  // Sorting makes the untracked warnings come out in path order instead of directory traversal
  // order.
  for (const std::string& file : *files)
    if (!tracked.contains(file)) logging::warn(src(), "untracked file in filesystem: {}", file);
  return outcome;
}

namespace {

// Insertions at the front later turn this order around, so latest and complete both end up
// dependencies first.
constexpr std::array<viz::VizType, 2> treemap_then_dependencies{viz::VizType::Treemap, viz::VizType::Dependencies};

// The renderer that fills the cache for a kind.
std::string renderer(viz::VizType kind) { return kind == viz::VizType::Treemap ? "ambrel" : "tindle"; }

// The output is trimmed at both ends before parsing: "3\n" becomes "3". A run that does not exit
// normally or exits non-zero is an error naming the command.
std::expected<int, std::string> get_latest_viz_version(viz::VizType kind) {
  const std::vector<std::string> argv{renderer(kind), "--version"};
  const std::string command = fmt::format("{}", fmt::join(argv, " "));
  auto outcome = process::run(argv);
  if (!outcome) return std::unexpected(outcome.error());
  const auto* exited = std::get_if<process::Exited>(&outcome->status);
  if (exited == nullptr || exited->code != 0)
    return std::unexpected(fmt::format("Error running visualization cmd: '{}'", command));
  std::string_view out = outcome->out;
  const std::size_t first = out.find_first_not_of(" \t\r\n\v\f");
  out = first == std::string_view::npos ? std::string_view{} : out.substr(first);
  // When the output is all whitespace, find_last_not_of gives npos, npos + 1 wraps to 0, and the
  // result is empty; that then fails to parse.
  out = out.substr(0, out.find_last_not_of(" \t\r\n\v\f") + 1);
  const std::optional<int> version = viz::version_of_string(out);
  if (!version) return std::unexpected(fmt::format("Couldn't parse latest version from {}: '{}'", command, out));
  return *version;
}

// Warnings for entries that are no directories or have no kind_version name.
Outcome<> verify_cachedir_contents(const fs::path& cachedir) {
  // Top-level entries whose names start with a dot are skipped; they are never checked or warned
  // about.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(cachedir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->path().filename().string().starts_with('.')) entries.push_back(it->path());
  if (ec) return std::unexpected(Msg{fmt::format("{}: {}", cachedir.string(), ec.message())});

  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    // ec holds no error here, since a failed listing returned above; status follows links, so a
    // link to a directory counts as a directory.
    const fs::file_status st = fs::status(entry, ec);
    // A dangling link is simply no directory; only a failed test is reported as such.
    if (ec && st.type() != fs::file_type::not_found) {
      logging::warn(src(), "{}: {}", entry.string(), ec.message());
      continue;
    }
    if (!fs::is_directory(st)) {
      logging::warn(src(), "Non-directory file '{}', ignoring", name);
      continue;
    }
    // A valid name is the kind's string, an underscore, and a suffix that version_of_string
    // accepts; every other directory name gets a warning.
    const bool valid = std::ranges::any_of(treemap_then_dependencies, [&](viz::VizType kind) {
      const std::string prefix = fmt::format("{}_", viz::viz_type_to_string(kind));
      return name.starts_with(prefix) && viz::version_of_string(std::string_view(name).substr(prefix.size()));
    });
    if (valid) continue;
    // The directory may have gone since it was listed.
    if ((void)fs::status(entry, ec); ec) logging::warn(src(), "Couldn't read file in cache: '{}'", name);
    else logging::warn(src(), "Invalid cache subdirectory name: '{}'", name);
  }

  // If either renderer cannot report its version, the check fails after the per-entry warnings
  // have already been logged.
  std::vector<std::pair<viz::VizType, int>> latest;
  for (viz::VizType kind : treemap_then_dependencies) {
    auto version = get_latest_viz_version(kind);
    if (!version) return std::unexpected(Msg{version.error()});
    latest.insert(latest.begin(), {kind, *version});
  }
  for (const auto& [kind, version] : latest) {
    const fs::path dir = viz::viz_dir(cachedir, kind, version);
    // An error from the test counts as the directory being absent.
    if (!fs::is_directory(dir, ec)) {
      logging::warn(src(), "Latest versioned cache directory for {} doesn't exist: '{}'",
                    viz::viz_type_to_string(kind), dir.string());
      continue;
    }
    const fs::path done = dir / ".done";
    const bool exists = fs::exists(done, ec);
    if (ec) logging::warn(src(), "{}: {}", done.string(), ec.message());
    else if (!exists) logging::warn(src(), "'{}' doesn't exist (is batch-viz.sh running now?)", done.string());
  }
  return {};
}

// The newest rendering of the digest must be a non-empty file.
std::expected<void, std::string> check_viz_nonempty(const fs::path& cachedir, viz::VizType kind,
                                                    const std::string& digest) {
  // The newest version comes from the cache directories, not from the renderer; every failure
  // along the way becomes a message for the caller to log.
  auto newest = viz::get_viz_version_from_dirs(cachedir, kind);
  if (!newest) return std::unexpected(newest.error());
  auto path = viz::choose_versioned_viz_path(cachedir, kind, base::hex_encode(digest), *newest);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A missing file shows up here as the file_size error, with its path.
  const auto size = fs::file_size(*path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path->string(), ec.message()));
  if (size == 0) return std::unexpected(fmt::format("Empty file: '{}'", path->string()));
  return {};
}

}  // namespace

// The cache directory defaults to the one model::cachedir derives from the data directory. Its
// contents are checked before the database is opened, so a failure there means no build is ever
// checked.
Outcome<> verify_cache_dir(const std::string& datadir, const std::optional<std::string>& cachedir_option) {
  const fs::path cachedir = cachedir_option ? fs::path(*cachedir_option) : model::cachedir(datadir);
  std::error_code ec;
  if (!fs::is_directory(cachedir, ec))
    return std::unexpected(Msg{fmt::format("The directory '{}' doesn't exist", cachedir.string())});
  if (auto r = verify_cachedir_contents(cachedir); !r) return r;

  auto conn = connect(datadir, false);
  if (!conn) return std::unexpected(conn.error());

  // Kinds whose newest version directory is marked done, dependencies first.
  std::vector<std::pair<viz::VizType, int>> complete;
  // A failed version lookup for either kind fails the check; an error while testing the directory
  // or its .done marker just leaves that kind out.
  for (viz::VizType kind : treemap_then_dependencies) {
    auto newest = viz::get_viz_version_from_dirs(cachedir, kind);
    if (!newest) return std::unexpected(Msg{newest.error()});
    const fs::path dir = viz::viz_dir(cachedir, kind, *newest);
    if (fs::is_directory(dir, ec) && fs::exists(dir / ".done", ec)) complete.insert(complete.begin(), {kind, *newest});
  }

  using Row = std::tuple<base::Uuid, std::string, std::optional<rep::Bytes>, std::optional<rep::Bytes>>;
  // Runs once per row; a build with several .debug artifacts gives several rows, so its checks
  // repeat. A missing opam-switch is warned about, but a missing debug binary is not.
  auto each_build = [&](Row row) -> std::optional<std::string> {
    const auto& [uuid, job, opam_switch, debug_bin] = row;
    const std::string build = base::to_string(uuid);
    auto nonempty = [&](viz::VizType kind, const rep::Bytes& digest) {
      if (auto r = check_viz_nonempty(cachedir, kind, digest.data); !r)
        logging::warn(src(), "{}: uuid '{}': {}", job, build, r.error());
    };
    if (opam_switch) nonempty(viz::VizType::Dependencies, *opam_switch);
    else
      logging::warn(src(), "{}: uuid '{}': Doesn't support dependencies viz because of missing 'opam-switch'", job,
                    build);
    if (debug_bin) nonempty(viz::VizType::Treemap, *debug_bin);

    // Only for kinds marked done, the file must exist at exactly that version's path, beyond what
    // choose_versioned_viz_path found above.
    for (const auto& [kind, version] : complete) {
      const auto& digest = kind == viz::VizType::Treemap ? debug_bin : opam_switch;
      if (!digest) continue;
      const fs::path file = viz::viz_path(cachedir, kind, version, base::hex_encode(digest->data));
      std::error_code test;
      const bool exists = fs::exists(file, test);
      if (test) logging::warn(src(), "verify_completeness: Failure: {}", test.message());
      else if (!exists)
        logging::warn(src(), "{}: uuid '{}': Cache for visualization is marked as done, but file '{}' is missing", job,
                      build, file.string());
    }
    return std::nullopt;
  };
  // The result reflects only database errors; every finding about the cache is a warning.
  return db((*conn)->iter(builds_vizdeps_q, each_build));
}

namespace {

// The console file's lines, newest first. A line whose time does not read
// as a number would silently drop out of the record, so it fails the
// extraction; parsing line by line finds it.
std::expected<std::vector<vardek::console_line>, std::string> console_lines(std::string_view text) {
  std::vector<vardek::console_line> lines;
  // Using <= processes the empty piece after a final newline: "a\n" gives "a" and then "", and the
  // empty piece is skipped since it has no colon.
  for (std::size_t begin = 0; begin <= text.size();) {
    // When no newline is left, find returns npos; taking the min makes the last piece run to the
    // end of the text.
    const std::size_t newline = std::min(text.find('\n', begin), text.size());
    const std::string_view piece = text.substr(begin, newline - begin);
    begin = newline + 1;
    // Only the first line parsed from each piece is kept.
    std::vector<vardek::console_line> parsed = model::console_of_string(piece);
    if (!parsed.empty()) {
      lines.push_back(std::move(parsed.front()));
      continue;
    }
    const std::size_t colon = piece.find(':');
    // A piece that does not parse and has no colon, or starts with one, is dropped silently
    // instead of failing.
    if (colon != std::string_view::npos && colon != 0)
      return std::unexpected(fmt::format("console line {} has no valid time", base::quoted(piece)));
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// Replaces dest whole: the data goes to a temporary file beside it first.
std::expected<void, std::string> write_atomically(const fs::path& dest, std::string_view data) {
  // The temporary file sits beside dest so that rename stays on one filesystem, which it needs in
  // order to replace dest in a single step.
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + dest.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the generated name into temp's buffer in place, so temp then names the real
  // file for unlink and rename.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", temp, std::strerror(errno)));
  // errno is formatted first, before close and unlink can change it; the fd check keeps a
  // descriptor that was already handed to close from being closed again.
  auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    std::string message = fmt::format("{}: {}", what, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  };
  // mkstemp makes the file private; the output is an ordinary new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return fail(temp);
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(temp);
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the name points to it, so a crash leaves either the old dest
  // or the complete new one.
  if (::fsync(fd) != 0) return fail(temp);
  const int closing = fd;
  // fd is cleared before close, so if close fails, fail does not close it a second time.
  fd = -1;
  if (::close(closing) != 0) return fail(temp);
  // If the rename fails, the error names dest and the temporary file is unlinked, leaving any
  // existing dest untouched.
  if (::rename(temp.c_str(), dest.c_str()) != 0) return fail(dest.string());
  return {};
}

}  // namespace

// Collects the build's row, job name, script, console lines and artifact contents, then writes
// them as a single encoded exec record to dest, or to standard output for "-".
Outcome<> extract_build(const std::string& datadir, const std::string& build_text, const std::string& dest) {
  auto conn = connect(datadir, false);
  if (!conn) return std::unexpected(conn.error());
  sqlite::Connection& c = **conn;
  const std::optional<base::Uuid> uuid = base::uuid_of_string(build_text);
  if (!uuid) return std::unexpected(Msg{"bad uuid"});
  auto found = model::build(*uuid, c);
  // Not-found gets its own short message; every other lookup error goes through model_failure.
  if (!found && std::holds_alternative<model::NotFound>(found.error())) return std::unexpected(Msg{"build not found"});
  if (!found) return model_failure(found.error());
  const auto& [build_id, build] = *found;
  auto job = model::job_name(build.job_id, c);
  if (!job) return model_failure(job.error());
  auto script = model::read_file(datadir, build.script);
  if (!script) return model_failure(script.error());
  auto console_text = model::read_file(datadir, build.console);
  if (!console_text) return model_failure(console_text.error());
  auto console = console_lines(*console_text);
  // A console line that cannot be parsed fails the extraction before any artifact is read.
  if (!console) return std::unexpected(Msg{console.error()});

  auto artifacts = model::build_artifacts(build_id, c);
  if (!artifacts) return model_failure(artifacts.error());
  // Each artifact goes to the front: the list ends in the reverse of the rows.
  std::vector<vardek::output_file> data;
  data.reserve(artifacts->size());
  for (const rep::file& f : *artifacts) {
    auto contents = model::read_file(datadir, model::artifact_path(f));
    // Any artifact that cannot be read fails the extraction; no partial record is written.
    if (!contents) return model_failure(contents.error());
    data.push_back({f.filepath.string(), std::move(*contents)});
  }
  std::reverse(data.begin(), data.end());

  const std::string encoded = vardek::encode_exec(vardek::exec{
      .job = {.name = std::move(*job), .platform = build.platform, .script = std::move(*script)},
      .uuid = build.uuid,
      .console = std::move(*console),
      .start = build.start,
      .finish = build.finish,
      .result = build.result,
      .data = std::move(data),
  });

  if (dest == "-") {
    // A short fwrite or a failing fflush is reported, so output held in the buffer cannot fail
    // unnoticed.
    if (std::fwrite(encoded.data(), 1, encoded.size(), stdout) != encoded.size() || std::fflush(stdout) != 0)
      return std::unexpected(Msg{fmt::format("standard output: {}", std::strerror(errno))});
    return {};
  }
  // A failure leaves any existing file at dest as it was.
  if (auto r = write_atomically(dest, encoded); !r) return std::unexpected(Msg{r.error()});
  return {};
}

}  // namespace db_tool
