/*
 * Reads the vardek database together with the files beside it and reports where they disagree.
 * verify_input_id compares main-binary hashes within each input id. verify_data_dir lists every
 * non-directory entry below the data directory, then lets check_data_dir and check_statements add
 * each path the database accounts for to a shared `tracked` set; they read each stored artifact
 * and statement and count failures in a Problems tally, and every listed path left untracked that
 * is no cache entry is warned of. verify_cache_dir checks the cache layout against the versions
 * the renderers report, then each successful build's visualisation files.
 */
#include "admin/checks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "admin/tool.hpp"
#include "db/vardek_db.hpp"
#include "model/diffoscope_store.hpp"
#include "model/error.hpp"
#include "model/layout.hpp"
#include "model/statement.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"
#include "viz/viz.hpp"

namespace admin {

namespace {

namespace fs = std::filesystem;

}  // namespace

model::Result<> verify_input_id(const std::string& datadir) {
  auto conn = VK_TRY(connect(datadir, false));
  sqlite::Connection& c = *conn;
  // Each distinct input id; its builds are fetched one id at a time below as (main binary hash,
  // uuid, job) rows.
  auto ids = VK_TRY(c.collect(vardek_db::build::get_input_ids));
  std::size_t different = 0;
  for (const representation::Bytes& input_id : ids) {
    auto rows = VK_TRY(c.collect(vardek_db::build::get_main_binary_hashes_by_input_id, input_id));
    // An input id with no build rows has nothing to compare and adds nothing to `different`.
    if (rows.empty()) continue;
    // Each build is compared with the first one only.
    const auto& [first_hash, first_uuid, first_job] = rows.front();
    // Starts at the second row, so a lone build is never counted; with hashes A, A, B, B the two B
    // builds each count once (different = 2), although they agree with each other.
    for (auto it = rows.begin() + 1; it != rows.end(); ++it) {
      const auto& [hash, uuid, job] = *it;
      // The raw digest bytes are compared; hex encoding is only for the warning.
      if (hash.data == first_hash.data) continue;
      ++different;
      logging::warn(log_source(), "job {} input id {} with two different hashes ({}, {}), build {} and {}", first_job,
                    base::hex_encode(input_id.data), base::hex_encode(first_hash.data), base::hex_encode(hash.data),
                    base::to_string(first_uuid), base::to_string(uuid));
    }
  }
  // A script runs the check for its status: builds that did not reproduce fail it.
  if (different > 0)
    return model::message(fmt::format("{} build(s) with another main binary than a build of the same input",
                                      different));
  return {};
}

namespace {

// What the data directory check found wrong; any makes it fail.
struct Problems {
  // Number of report calls so far; verify_data_dir turns a nonzero count into failure only when
  // the check itself ran to its end.
  std::size_t count = 0;
  template <typename... Args>
  void report(fmt::format_string<Args...> text, Args&&... args) {
    // Every call counts once, whatever its text, so one file with both a wrong size and a wrong
    // hash adds two.
    ++count;
    logging::err(log_source(), "{}", fmt::format(text, std::forward<Args>(args)...));
  }
};

// A console or script path is <job>/<uuid>/<file>.
void verify_job_and_uuid(const std::string& job, const base::Uuid& uuid, const fs::path& path, Problems& problems) {
  std::vector<std::string> segments;
  // Iterating a path yields its elements, so "job/uuid/console.txt" gives three segments and
  // segments[0] is the job name.
  for (const auto& segment : path) segments.push_back(segment.string());
  // Only a path with fewer than two elements counts as a problem; a mismatching job or uuid below
  // is only warned of and leaves the count alone.
  if (segments.size() < 2) {
    problems.report("path is not of form <job>/<uuid>/...: {}", path.string());
    return;
  }
  if (segments[0] != job) logging::warn(log_source(), "job names do not match: {} vs {}", job, segments[0]);
  if (segments[1] != base::to_string(uuid))
    logging::warn(log_source(), "uuid does not match: {} vs {}", base::to_string(uuid), segments[1]);
}

// Every entry below the data directory that is no directory, relative to it.
std::expected<std::vector<std::string>, std::string> files_below(const fs::path& datadir) {
  std::vector<std::string> files;
  std::error_code ec;
  // increment(ec) sets ec instead of throwing, and the loop condition stops at the first error so
  // it reaches the check after the loop.
  for (fs::recursive_directory_iterator it(datadir, ec), end; !ec && it != end; it.increment(ec)) {
    // A link is listed, never followed.
    const fs::file_status st = it->symlink_status(ec);
    // Leaving with ec set makes the whole listing fail below rather than return a partial list.
    if (ec) break;
    // Made relative to the data directory, e.g. "/d/_artifacts/x" with datadir "/d" becomes
    // "_artifacts/x", the same form as the paths put into `tracked`. A link to a directory counts
    // as a file here, because symlink_status does not resolve it.
    if (!fs::is_directory(st)) files.push_back(it->path().lexically_relative(datadir).string());
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", datadir.string(), ec.message()));
  return files;
}

using Outputs = std::map<base::Uuid, std::vector<representation::file>>;

// Each build's stored envelopes: the server's signed by one of its published
// keys, a builder's by one registered for the build's uploader, and the
// subjects of both the build's outputs.
model::Result<> check_statements(const fs::path& datadir, const fs::path& configdir, sqlite::Connection& c,
                                 const Outputs& outputs, std::set<std::string>& tracked, Problems& problems) {
  namespace st = model::statement;
  // A published key whose PEM does not parse is dropped without a report; server envelopes are
  // then checked against the remaining keys only.
  std::vector<sign::PublicKey> server_keys;
  for (const auto& k : VK_TRY(st::published_keys(configdir))) {
    if (auto key = sign::PublicKey::from_pem(k.public_key)) server_keys.push_back(std::move(*key));
  }
  // Keys per uploader, loaded the first time one of that user's envelopes is seen and reused for
  // all later ones.
  std::map<std::string, std::vector<sign::PublicKey>> user_keys;
  std::map<base::Uuid, std::string> uploader;
  for (auto& [uuid, username] : VK_TRY(c.collect(vardek_db::build::get_all_uuid_and_username)))
    uploader[uuid] = std::move(username);
  for (const auto& [job, uuid, console, script] : VK_TRY(c.collect(vardek_db::build::get_console_and_script))) {
    // A build with no artifact rows is checked against this empty list; being static, it outlives
    // the reference taken to it.
    static const std::vector<representation::file> none;
    auto found = outputs.find(uuid);
    const std::vector<representation::file>& files = found == outputs.end() ? none : found->second;
    for (const fs::path& rel : st::envelope_files(datadir, job, uuid)) {
      // Every envelope found is tracked, readable or not, so it is never also warned of as an
      // untracked file.
      tracked.insert(rel.string());
      // Only a file named attestation.json is checked against the server's keys; every other
      // envelope is taken to be the uploader's.
      const bool server = rel.filename() == "attestation.json";
      // operator[] gives an empty username, and inserts it, for a uuid that has no uploader row.
      const std::string& user = uploader[uuid];
      if (!server && !user_keys.contains(user)) {
        auto keys = st::user_keys(configdir, user);
        // A user whose keys cannot be loaded gets an empty list, so each of that user's envelopes
        // is checked against no key at all.
        user_keys[user] = keys ? std::move(*keys) : std::vector<sign::PublicKey>{};
      }
      auto text = files::read_all((datadir / rel).string());
      if (!text) {
        problems.report("statement {} unreadable: {}", rel.string(), files::reason(text.error()));
        continue;
      }
      // check_envelope yields a reason only when the envelope fails; an empty optional means it
      // verified.
      if (auto wrong = st::check_envelope(*text, server ? server_keys : user_keys[user], files))
        problems.report("statement {} does not verify: {}", rel.string(), *wrong);
    }
  }
  return {};
}

// The database against the files; the paths it accounts for go to `tracked`.
model::Result<> check_data_dir(const fs::path& datadir, const fs::path& configdir, std::set<std::string>& tracked,
                               Problems& problems) {
  const std::string database = vardek_db::database_path(datadir.string());
  logging::info(log_source(), "connecting to {}", database);
  auto conn = VK_TRY(connect(datadir.string(), false));
  sqlite::Connection& c = *conn;
  // The total is only logged, as the base for the progress numbers below.
  auto total = VK_TRY(c.find(vardek_db::build_artifact::count));
  logging::info(log_source(), "total: {} artifacts", total);

  std::int64_t count = 0;
  Outputs outputs;
  auto each_artifact = [&](std::tuple<std::string, base::Uuid, fs::path, representation::Bytes, std::int64_t> row)
      -> std::optional<std::string> {
    const auto& [job, uuid, filepath, digest, size] = row;
    // Recorded for every row before the shared-file shortcut below, so each build sees all its
    // outputs when its statements are checked.
    outputs[uuid].push_back(representation::file{filepath, digest.data, size});
    // Progress line every 100 rows, e.g. at 100, 200, 300.
    if (++count % 100 == 0) logging::info(log_source(), "{}", count);
    const std::string rel = model::artifact_path(representation::file{filepath, digest.data, size}).string();
    // A stored file shared by many rows is read for the first of them only.
    if (tracked.contains(rel)) return std::nullopt;
    const std::string full = (datadir / rel).string();
    auto data = files::read_all(full);
    // The path is not tracked after a failed read, so a later row naming the same stored file
    // reads it again and reports it again.
    if (!data) {
      problems.report("file {} not present: {}", full, files::reason(data.error()));
      return std::nullopt;
    }
    tracked.insert(rel);
    // The on-disk size is widened to int64 to compare with the database value, e.g. 4096 on disk
    // against 4000 in the DB is reported.
    if (static_cast<std::int64_t>(data->size()) != size)
      problems.report("File {} has different size (in DB {} on disk {})", full, size, data->size());
    // sha256 gives raw digest bytes, compared directly with the stored bytes; hex appears only in
    // the message.
    if (const std::string actual = base::sha256(*data); actual != digest.data)
      problems.report("File {} has different hash (in DB {} on disk {})", full, base::hex_encode(digest.data),
                      base::hex_encode(actual));
    return std::nullopt;
  };
  VK_TRY(c.iter(vardek_db::build_artifact::get_all_with_build, each_artifact));

  auto builds = VK_TRY(c.collect(vardek_db::build::get_console_and_script));
  for (const auto& [job, uuid, console, script] : builds) {
    // Checks only the shape of the stored paths; whether the files exist is tested just below.
    verify_job_and_uuid(job, uuid, console, problems);
    verify_job_and_uuid(job, uuid, script, problems);
    for (const fs::path& rel : {console, script}) {
      const fs::path full = datadir / rel;
      std::error_code ec;
      // fs::status follows links, so a link to a regular file passes, while a dangling link is
      // reported as not present.
      const fs::file_status st = fs::status(full, ec);
      if (ec) problems.report("file {} not present: {}", full.string(), ec.message());
      else if (!fs::is_regular_file(st)) problems.report("file {} is not a file", full.string());
    }
    // Tracked even when missing or not a regular file, since the problem has already been reported
    // above.
    tracked.insert(console.string());
    tracked.insert(script.string());
  }
  // Runs last because it needs the `outputs` map filled by the artifact pass.
  return check_statements(datadir, configdir, c, outputs, tracked, problems);
}

// The files of the cache below the data directory (relative to it) are
// verify-cache-dir's to check: rendered visualisations, diffoscope reports.
bool is_cache_entry(const std::string& file) {
  // The entry, relative to the data directory, is made relative to the cache directory as
  // model::cachedir gives it for an empty data directory; a path outside it comes out empty or
  // starting with "..".
  const fs::path below = fs::path(file).lexically_relative(model::cachedir(""));
  if (below.empty() || *below.begin() == "..") return false;
  // A diffoscope entry counts only when it sits directly in that directory and its name parses as
  // digests; anything deeper or otherwise named is warned of as untracked.
  if (*below.begin() == model::diffoscope_dirname)
    return below.parent_path() == model::diffoscope_dirname &&
           model::digests_of_diffoscope_name(below.filename().string()).has_value();
  return viz::is_cache_file(below);
}

}  // namespace

model::Result<> verify_data_dir(const std::string& datadir_text, const std::string& configdir) {
  const fs::path datadir(datadir_text);
  // The listing comes first, and its failure ends the check before the database is opened.
  auto files = files_below(datadir);
  if (!files) return model::message(files.error());
  logging::info(log_source(), "files in filesystem: {}", files->size());
  // The database and the files SQLite keeps beside it.
  const std::string database(vardek_db::database_file);
  // Seeded with the database file and the journal, WAL and shared-memory files SQLite may keep
  // beside it, so they are never reported as untracked.
  std::set<std::string> tracked{database, database + "-journal", database + "-wal", database + "-shm"};
  Problems problems;
  // Kept rather than returned at once, so the untracked-file pass below still runs.
  model::Result<> outcome = check_data_dir(datadir, configdir, tracked, problems);
  // Reported whatever the outcome, so a check that stopped early still shows
  // what it did not reach.
  std::sort(files->begin(), files->end());
  std::size_t orphans = 0;
  for (const std::string& file : *files) {
    if (tracked.contains(file) || is_cache_entry(file)) continue;
    // Only entries under _artifacts/ count as orphans for the summary; any other untracked file is
    // warned of singly.
    if (file.starts_with("_artifacts/")) ++orphans;
    logging::warn(log_source(), "untracked file in filesystem: {}", file);
  }
  if (orphans > 0)
    logging::warn(log_source(), "{} store file(s) that no row holds: vardek-db gc --delete removes them", orphans);
  // A check that stopped early returns its own error, and the problems it reported before then are
  // left in the log only.
  if (outcome && problems.count > 0) return model::message(fmt::format("{} problem(s) found", problems.count));
  return outcome;
}

namespace {

// Both loops below insert at the front, so the vectors they build list dependencies before
// treemap.
constexpr std::array<viz::VizType, 2> treemap_then_dependencies{viz::VizType::Treemap, viz::VizType::Dependencies};

// The renderer that fills the cache for a kind.
std::string renderer(viz::VizType kind) { return kind == viz::VizType::Treemap ? "ambrel" : "tindle"; }

std::expected<int, std::string> get_latest_viz_version(viz::VizType kind) {
  // Runs "<renderer> --version" with no shell; the joined command line is only for the error
  // message.
  const std::vector<std::string> argv{renderer(kind), "--version"};
  const std::string command = fmt::format("{}", fmt::join(argv, " "));
  auto started = process::run(argv);
  if (!started) {
    // An unset PATH is shown as an empty quoted string rather than dereferencing a null pointer.
    const char* path = std::getenv("PATH");
    return std::unexpected(fmt::format(
        "{}; the cache is checked against the versions of the renderers ambrel and tindle: add the directory that "
        "holds them to PATH (now {})",
        started.error(), base::quoted(path == nullptr ? "" : path)));
  }
  const process::Outcome& outcome = *started;
  const auto* exited = std::get_if<process::Exited>(&outcome.status);
  // A renderer killed by a signal, or one exiting nonzero, is treated the same as a failed run.
  if (exited == nullptr || exited->code != 0)
    return std::unexpected(fmt::format("Error running visualization cmd: '{}'", command));
  std::string_view out = outcome.out;
  // Trims whitespace at both ends before parsing, e.g. "  3\n" becomes "3"; output that is all
  // whitespace gives npos, and the view becomes empty.
  const std::size_t first = out.find_first_not_of(" \t\r\n\v\f");
  out = first == std::string_view::npos ? std::string_view{} : out.substr(first);
  // For an empty view find_last_not_of gives npos, and npos + 1 wraps to 0, so the view stays
  // empty.
  out = out.substr(0, out.find_last_not_of(" \t\r\n\v\f") + 1);
  const std::optional<int> version = viz::parse_version(out);
  if (!version) return std::unexpected(fmt::format("Couldn't parse latest version from {}: '{}'", command, out));
  return *version;
}

// Warnings for entries that are no directories or have no kind_version name.
model::Result<> verify_cachedir_contents(const fs::path& cachedir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(cachedir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->path().filename().string().starts_with('.')) entries.push_back(it->path());
  // A listing error ends the check; the per-entry errors below are only warned of.
  if (ec) return model::message(fmt::format("{}: {}", cachedir.string(), ec.message()));

  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    // fs::status follows links, so a link to a directory is checked as a directory.
    const fs::file_status st = fs::status(entry, ec);
    // A dangling link is simply no directory; only a failed test is reported as such.
    if (ec && st.type() != fs::file_type::not_found) {
      logging::warn(log_source(), "{}: {}", entry.string(), ec.message());
      continue;
    }
    if (!fs::is_directory(st)) {
      logging::warn(log_source(), "Non-directory file '{}', ignoring", name);
      continue;
    }
    if (name == model::diffoscope_dirname) continue;  // checked by check_diffoscope_reports
    // Any name in kind_version form is accepted here, whether or not its version is the latest.
    if (viz::kind_version_of_dirname(name)) continue;
    // The directory may have gone since it was listed.
    if ((void)fs::status(entry, ec); ec) logging::warn(log_source(), "Couldn't read file in cache: '{}'", name);
    else logging::warn(log_source(), "Invalid cache subdirectory name: '{}'", name);
  }

  std::vector<std::pair<viz::VizType, int>> latest;
  // Each renderer is run on every check; if either cannot report its version, the whole check
  // fails before any build is looked at.
  for (viz::VizType kind : treemap_then_dependencies) {
    auto version = get_latest_viz_version(kind);
    if (!version) return model::message(version.error());
    latest.insert(latest.begin(), {kind, *version});
  }
  for (const auto& [kind, version] : latest) {
    const fs::path dir = viz::viz_dir(cachedir, kind, version);
    // A missing latest-version directory only warns; its .done marker is then not looked for.
    if (!fs::is_directory(dir, ec)) {
      logging::warn(log_source(), "Latest versioned cache directory for {} doesn't exist: '{}'",
                    viz::viz_type_to_string(kind), dir.string());
      continue;
    }
    const fs::path done = dir / ".done";
    // An error testing for .done is warned of as such, apart from the marker simply being absent.
    const bool exists = fs::exists(done, ec);
    if (ec) logging::warn(log_source(), "{}: {}", done.string(), ec.message());
    else if (!exists) logging::warn(log_source(), "'{}' doesn't exist (is batch-viz.sh running now?)", done.string());
  }
  return {};
}

// The newest rendering of the digest must be a non-empty file.
std::expected<void, std::string> check_viz_nonempty(const fs::path& cachedir, viz::VizType kind,
                                                    const std::string& digest) {
  // The newest version comes from the directories present, and the path is chosen from that;
  // either failure is returned as the text of the error.
  auto newest = VK_TRY(viz::get_viz_version_from_dirs(cachedir, kind));
  auto path = VK_TRY(viz::choose_versioned_viz_path(cachedir, kind, base::hex_encode(digest), newest));
  std::error_code ec;
  // file_size fails for a missing file too, so a missing rendering is reported here with the
  // system's message.
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  if (size == 0) return std::unexpected(fmt::format("Empty file: '{}'", path.string()));
  return {};
}

// Every file of the diffoscope directory must be a report or failure named
// by two digests of stored artifacts (vacuum removes the others).
model::Result<> check_diffoscope_reports(const fs::path& cachedir, sqlite::Connection& c) {
  // The listing is matched against the database; only a failure to list fails the check, while
  // orphans and strangers are warned of.
  const auto listing = VK_TRY(model::list_diffoscope_dir(cachedir / model::diffoscope_dirname, c));
  for (const fs::path& path : listing.orphans)
    logging::warn(log_source(), "Diffoscope report of a file no artifact holds: '{}'", path.filename().string());
  for (const std::string& name : listing.strangers)
    logging::warn(log_source(), "Not a diffoscope report or failure: '{}'", name);
  return {};
}

}  // namespace

model::Result<> verify_cache_dir(const std::string& datadir, const std::optional<std::string>& cachedir_option) {
  // An explicit --cachedir or its environment fallback wins; otherwise the default below the data
  // directory.
  const fs::path cachedir = cachedir_option ? fs::path(*cachedir_option) : model::cachedir(datadir);
  std::error_code ec;
  if (!fs::is_directory(cachedir, ec))
    return model::message(fmt::format("The directory '{}' doesn't exist", cachedir.string()));
  // Contents first: a renderer that cannot be run ends the check before the database is opened.
  VK_TRY(verify_cachedir_contents(cachedir));

  auto conn = VK_TRY(connect(datadir, false));
  VK_TRY(check_diffoscope_reports(cachedir, *conn));

  // Kinds whose newest version directory is marked done, dependencies first.
  std::vector<std::pair<viz::VizType, int>> complete;
  for (viz::VizType kind : treemap_then_dependencies) {
    // The newest version is taken from the directories here, not from the renderers, so
    // completeness is judged against what has been rendered.
    auto newest = viz::get_viz_version_from_dirs(cachedir, kind);
    if (!newest) return model::message(newest.error());
    const fs::path dir = viz::viz_dir(cachedir, kind, *newest);
    // An error testing either the directory or .done leaves the kind out, so its files are not
    // required below.
    if (fs::is_directory(dir, ec) && fs::exists(dir / ".done", ec)) complete.insert(complete.begin(), {kind, *newest});
  }

  using Row = std::tuple<base::Uuid, std::string, std::optional<representation::Bytes>, std::optional<representation::Bytes>>;
  // Called once per successful build with its optional opam-switch and debug-binary digests.
  auto each_build = [&](Row row) -> std::optional<std::string> {
    const auto& [uuid, job, opam_switch, debug_bin] = row;
    const std::string build = base::to_string(uuid);
    auto nonempty = [&](viz::VizType kind, const representation::Bytes& digest) {
      if (auto r = check_viz_nonempty(cachedir, kind, digest.data); !r)
        logging::warn(log_source(), "{}: uuid '{}': {}", job, build, r.error());
    };
    // A build without an opam switch gets a warning, while one without a debug binary is skipped
    // silently.
    if (opam_switch) nonempty(viz::VizType::Dependencies, *opam_switch);
    else
      logging::warn(log_source(), "{}: uuid '{}': Doesn't support dependencies viz because of missing 'opam-switch'", job,
                    build);
    if (debug_bin) nonempty(viz::VizType::Treemap, *debug_bin);

    // For a kind whose directory is marked done, each build with the matching digest must have its
    // file there.
    for (const auto& [kind, version] : complete) {
      const auto& digest = kind == viz::VizType::Treemap ? debug_bin : opam_switch;
      if (!digest) continue;
      const fs::path file = viz::viz_path(cachedir, kind, version, base::hex_encode(digest->data));
      std::error_code test;
      const bool exists = fs::exists(file, test);
      if (test) logging::warn(log_source(), "verify_completeness: Failure: {}", test.message());
      else if (!exists)
        logging::warn(log_source(), "{}: uuid '{}': Cache for visualization is marked as done, but file '{}' is missing", job,
                      build, file.string());
    }
    return std::nullopt;
  };
  // The iteration's result is the check's result; every finding above is only logged.
  return conn->iter(vardek_db::build::get_successful_with_viz_inputs, each_build);
}

}  // namespace admin

namespace admin {

model::Result<> visualisation_inputs(const std::string& datadir, const std::optional<std::string>& uuid_text) {
  std::optional<base::Uuid> uuid;
  // A malformed uuid fails before the database is opened; no --uuid means every build.
  if (uuid_text) {
    uuid = base::parse_uuid(*uuid_text);
    if (!uuid) return model::message("bad uuid");
  }
  auto conn = VK_TRY(connect(datadir, false));
  std::string out;
  // Each line is the kind and the hex digest, e.g. "treemap 3fa2…", in the order the query gives.
  for (const auto& [kind, digest] : VK_TRY(conn->collect(vardek_db::build_artifact::get_visualisation_inputs, uuid)))
    out += fmt::format("{} {}\n", kind, base::hex_encode(digest.data));
  // Written in one go after the query succeeds, so a failed query prints nothing.
  return write_to_stdout(out);
}

}  // namespace admin
