/*
 * Stores uploaded builds and keeps the data directory in step with the SQLite database. add_build
 * checks the job name and opens an immediate transaction. store_build then writes the job, build,
 * tag and artifact rows, and commit_files syncs the staged files and renames them into place;
 * hooks run only after the commit. Contents are deduplicated by SHA-256, within one upload and
 * against the store, so one artifact file serves every build that names it. Deleting a build only
 * collects its directory and orphaned digests, which remove_leftovers removes later. Diffoscope
 * reports, named by digest pairs, are pruned once either digest loses its last row.
 */
#include "model/model.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "db/vardek_db.hpp"
#include "model/console.hpp"
#include "model/ingest.hpp"
#include "platform/base/hex.hpp"
#include "platform/fs/fs.hpp"
#include "platform/base/sha256.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/text.hpp"
#include "platform/opam/fields.hpp"
#include "platform/opam/switch.hpp"
#include "platform/process/process.hpp"
#include "platform/solo5/mapping.hpp"

namespace model {

namespace {

namespace rep = representation;
using representation::BuildTag;
using representation::JobTag;

// Reads errno when called, so it must follow the failing system call before anything else can
// change errno.
std::string sys_error(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// The last extension of the last segment: from its last "." that follows at
// least one other character.
std::string_view last_extension(std::string_view path) {
  auto name = base::last_segment(path);
  auto dot = name.rfind('.');
  // For "a/foo.tar.gz" this gives ".gz"; for ".profile" it gives nothing, because the dot is at 0;
  // for "x.d/readme" it gives nothing, because only the last segment is searched.
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot);
}

// The id is looked up by name after try_add, then the job's value for that tag is updated if one
// exists and added otherwise, so a job holds one value per tag.
Result<void> set_tag(sqlite::Connection& db, const std::string& name, const std::string& value, Id<JobTag> job) {
  VK_TRY(db.exec(vardek_db::tag::try_add, name));
  auto tag = VK_TRY(db.find(vardek_db::tag::get_id_by_name, name));
  auto existing = VK_TRY(db.find_opt(vardek_db::job_tag::get_value, tag, job));
  const auto& request = existing ? vardek_db::job_tag::update : vardek_db::job_tag::add;
  return db.exec(request, tag, value, job);
}

// Contents this upload moved into the store, which no committed row names:
// taken out again when the build is not stored after all.
void remove_new_contents(const std::vector<fs::path>& stored) {
  // fs::remove reports false without an error for a path already gone, so only real failures are
  // logged; ec is reset by each call that succeeds.
  std::error_code ec;
  for (const auto& path : stored)
    if (!fs::remove(path, ec) && ec) logging::warn(log_source(), "failed to remove {}: {}", path.string(), ec.message());
}

// Handlers refuse such names first; this keeps every caller inside the data directory.
Result<void> refuse_bad_job_name(std::string_view name) {
  if (is_valid_job_name(name)) return {};
  return message("bad job name " + base::quoted(name));
}

// Only paths that begin with a top-level "bin/" count; "usr/bin/tool" is no binary.
bool is_binary(const rep::file& f) { return f.filepath.string().starts_with("bin/"); }

// The received contents the store lacks; the staged copies of the others
// are removed, so that only the console and script stay behind. Runs inside
// the transaction that stores the build, so no other writer can remove the
// last holder of a content between the choice and the commit.
Result<std::vector<rep::file>> new_contents(sqlite::Connection& db, const Ingest& ingest) {
  // Without `seen`, a digest received twice and already stored would be unlinked twice, and the
  // second unlink would fail. Example: digests A, A, B with only B in the store gives fresh = [A]
  // and removes B's staged copy.
  std::vector<rep::file> fresh;
  std::set<std::string> seen;
  for (const auto& f : ingest.artifacts()) {
    if (!seen.insert(f.sha256).second) continue;
    auto exists = VK_TRY(db.find(vardek_db::build_artifact::exists, rep::Bytes{f.sha256}));
    if (!exists) {
      fresh.push_back(f);
      continue;
    }
    const fs::path copy = ingest.directory() / base::hex_encode(f.sha256);
    if (::unlink(copy.c_str()) != 0) return message(sys_error("unlink", copy));
  }
  return fresh;
}

// What store_build wrote: the main binary, and the contents new to the store.
struct Stored {
  // Set only when the upload held exactly one binary; hooks run only then.
  std::optional<rep::file> main_binary;
  std::vector<rep::file> fresh;
};

// The rows of one build, then its files.
Result<Stored> store_build(sqlite::Connection& db, const fs::path& datadir, Id<UserTag> user_id,
                                             const vardek::exec& exec, const Ingest& ingest) {
  const std::vector<rep::file>& staged = ingest.artifacts();
  const ConsoleAndScript& paths = ingest.paths();
  // Before this build's own rows hold its contents.
  auto fresh = VK_TRY(new_contents(db, ingest));
  const std::string& job_name = exec.job.name;
  VK_TRY(db.exec(vardek_db::job::try_add, job_name));
  auto job = VK_TRY(db.find_opt(vardek_db::job::get_id_by_name, job_name));
  // Still no row after try_add gives NotFound, and the caller rolls back.
  if (!job) return not_found();
  const Id<JobTag> job_id = *job;

  // main_binary starts empty because it names an artifact row's id, which exists only after the
  // build row.
  const rep::build row{
      .uuid = exec.uuid,
      .start = exec.start,
      .finish = exec.finish,
      .result = exec.result,
      .console = paths.console,
      .script = paths.script,
      .platform = exec.job.platform,
      .main_binary = std::nullopt,
      .input_id = compute_input_id(staged),
      .user_id = user_id,
      .job_id = job_id,
  };
  // Any constraint failure on this insert is reported as Conflict, every other failure as the
  // database error itself.
  if (auto added = db.exec(vardek_db::build::add, row); !added) {
    // Another upload of the UUID was stored first.
    if (added.error().code == SQLITE_CONSTRAINT) return std::unexpected(Error{Conflict{"build with same uuid exists"}});
    return std::unexpected(Error{added.error()});
  }
  // Must follow build::add on this connection with no other insert between, or the id would belong
  // to another row.
  auto build_id = VK_TRY(db.find(rep::last_insert_rowid<BuildTag>));

  // The tags come only from the kept files; a missing value leaves the job's tag as it was.
  SectionSynopsis inferred = infer_section_and_synopsis(ingest.kept());
  const std::pair<const char*, std::optional<std::string>> tags[] = {
      {"readme.md", find_readme(ingest.kept())},
      {"section", std::move(inferred.section)},
      {"synopsis", std::move(inferred.synopsis)},
      {"description", std::move(inferred.description)},
  };
  for (const auto& [name, value] : tags)
    if (value)
      VK_TRY(set_tag(db, name, *value, job_id));

  // With one binary, its row is added first and becomes the main binary. With none or several, no
  // main binary is set and no hook runs. Example: bin/a and bin/b only log a warning, and every
  // file, both binaries included, gets a plain artifact row in upload order.
  std::vector<const rep::file*> binaries;
  std::vector<const rep::file*> rest;
  for (const auto& f : staged) (is_binary(f) ? binaries : rest).push_back(&f);
  std::optional<rep::file> main_binary;
  std::vector<const rep::file*> remaining;
  if (binaries.empty()) {
    logging::debug(log_source(), "Zero binaries for build {}", base::to_string(exec.uuid));
    remaining = std::move(rest);
  } else if (binaries.size() == 1) {
    const rep::file& binary = *binaries.front();
    VK_TRY(db.exec(vardek_db::build_artifact::add, binary, build_id));
    auto artifact = VK_TRY(db.find(rep::last_insert_rowid<rep::BuildArtifactTag>));
    VK_TRY(db.exec(vardek_db::build::set_main_binary, build_id, artifact));
    main_binary = binary;
    remaining = std::move(rest);
  } else {
    std::string paths_text;
    for (const auto* b : binaries) paths_text += (paths_text.empty() ? "" : ",") + b->filepath.string();
    logging::warn(log_source(), "Multiple binaries for build {}: {}", base::to_string(exec.uuid), paths_text);
    for (const auto& f : staged) remaining.push_back(&f);
  }
  for (const auto* f : remaining)
    VK_TRY(db.exec(vardek_db::build_artifact::add, *f, build_id));

  // Runs before the commit: a failure here returns an error, so add_build rolls the rows back.
  // Contents already moved are removed by commit_files itself.
  VK_TRY(commit_files(datadir, ingest.directory(), job_name, exec.uuid, fresh));
  return Stored{std::move(main_binary), std::move(fresh)};
}

}  // namespace

fs::path artifact_path(const rep::file& f) {
  std::string hex = base::hex_encode(f.sha256);
  return fs::path("_artifacts") / hex.substr(0, 2) / hex;
}

// The reserved names start with "_", and is_valid_job_name refuses them, so no job directory can
// take one of these places.
fs::path staging(const fs::path& datadir) { return datadir / "_staging"; }
fs::path cachedir(const fs::path& datadir) { return datadir / "_cache"; }


fs::path diffoscope_dir(const fs::path& datadir) { return cachedir(datadir) / diffoscope_dirname; }

// With 32-byte digests the stem is 64 hex digits, "-", and 64 more: 129 characters.
std::string diffoscope_stem(std::string_view left_sha256, std::string_view right_sha256) {
  return base::hex_encode(left_sha256) + "-" + base::hex_encode(right_sha256);
}

// A name with neither suffix leaves stem empty, which fails the length test. "<64 hex>-<64
// hex>.failed" gives both raw digests; uppercase hex is refused. The decoded values are taken
// unchecked because both halves were just tested as lowercase hex.
std::optional<std::pair<std::string, std::string>> digests_of_diffoscope_name(std::string_view filename) {
  constexpr std::size_t hex_digest_size = 64;
  std::string_view stem;
  for (std::string_view suffix : {std::string_view(".html"), std::string_view(".failed")})
    if (filename.ends_with(suffix)) stem = filename.substr(0, filename.size() - suffix.size());
  if (stem.size() != 2 * hex_digest_size + 1 || stem[hex_digest_size] != '-') return std::nullopt;
  const std::string_view left = stem.substr(0, hex_digest_size), right = stem.substr(hex_digest_size + 1);
  if (!base::is_lower_hex_digest(left) || !base::is_lower_hex_digest(right)) return std::nullopt;
  return std::pair{*base::hex_decode(left), *base::hex_decode(right)};
}

// Unparsable names go to strangers and stay where they are. A report is an orphan when either of
// its digests has no artifact row. A missing directory yields an empty listing without a warning.
Result<DiffoscopeListing> list_diffoscope_dir(const fs::path& dir, sqlite::Connection& db) {
  std::error_code ec;
  std::vector<std::pair<fs::path, std::pair<std::string, std::string>>> reports;
  DiffoscopeListing listing;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto digests = digests_of_diffoscope_name(name)) reports.emplace_back(it->path(), std::move(*digests));
    else listing.strangers.push_back(std::move(name));
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    logging::warn(log_source(), "Cannot list {}: {}", dir.string(), ec.message());
  for (auto& [path, digests] : reports)
    if (!VK_TRY(db.find(vardek_db::build_artifact::exists, rep::Bytes{digests.first})) ||
        !VK_TRY(db.find(vardek_db::build_artifact::exists, rep::Bytes{digests.second})))
      listing.orphans.push_back(std::move(path));
  return listing;
}

void remove_leftover_diffoscope_files(const fs::path& datadir) {
  const fs::path dir = diffoscope_dir(datadir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only dot-named entries are taken as leftovers; reports and other names stay.
    if (!name.starts_with('.')) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) logging::warn(log_source(), "Failed to remove {}: {}", it->path().string(), removed.message());
    else logging::info(log_source(), "Removed {}, left by a diffoscope run that did not finish", name);
  }
}

// Counts only the files actually removed; one already gone is neither counted nor logged.
Result<std::size_t> remove_orphan_diffoscope_reports(const fs::path& datadir, sqlite::Connection& db) {
  const auto listing = VK_TRY(list_diffoscope_dir(diffoscope_dir(datadir), db));
  std::size_t removed = 0;
  for (const fs::path& path : listing.orphans) {
    std::error_code ec;
    if (fs::remove(path, ec)) ++removed;
    if (ec) logging::warn(log_source(), "failed to remove diffoscope report {}: {}", path.string(), ec.message());
  }
  return removed;
}

namespace {

// C0 controls (NUL included) and DEL.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // The cast keeps bytes from 0x80 upward, as in UTF-8 text, out of the check; a plain char
    // could be negative there.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Unicode's bidirectional formatting characters, in UTF-8.
bool has_bidi_control(std::string_view text) {
  static constexpr std::array<std::string_view, 12> controls = {
      "\xd8\x9c",                                                              // U+061C ALM
      "\xe2\x80\x8e",         "\xe2\x80\x8f",                                    // U+200E LRM, U+200F RLM
      "\xe2\x80\xaa",         "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad",  // U+202A..U+202D
      "\xe2\x80\xae",                                                          // U+202E RLO
      "\xe2\x81\xa6",         "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9",  // U+2066..U+2069
  };
  // Each sequence is searched for anywhere in the text, so a match is found whatever precedes it.
  return std::any_of(controls.begin(), controls.end(),
                     [&](std::string_view c) { return text.find(c) != std::string_view::npos; });
}

// Shown on pages and in logs without garbling or reordering them.
bool is_displayable_name(std::string_view name) { return !has_control_character(name) && !has_bidi_control(name); }

}  // namespace

// Platform names get only the display check; they are never used as a directory.
bool is_valid_platform_name(std::string_view name) { return is_displayable_name(name); }

// Checks run in order and the first failure is named: "/x" gives the leading slash, "a//b" an
// empty segment, and "a/../b" the quoted ".." segment.
std::optional<std::string> bad_upload_path(std::string_view path) {
  if (path.starts_with('/')) return "a leading \"/\"";
  if (has_control_character(path)) return "a control character";
  for (std::string_view segment : base::split(path, '/')) {
    if (segment.empty()) return "an empty segment";
    if (segment == "." || segment == "..") return "a " + base::quoted(segment) + " segment";
  }
  return std::nullopt;
}

bool is_valid_job_name(std::string_view name) {
  static constexpr std::string_view database = vardek_db::database_file;
  // The name is a directory's: one path component, as long as file systems
  // allow one (NAME_MAX).
  constexpr std::size_t longest = 255;
  // "." and ".." would name the data directory or its parent, and a "/" would reach below it.
  if (name.empty() || name.size() > longest || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || !is_displayable_name(name))
    return false;
  // These are the data directory's own entries, which a job directory would collide with.
  if (name == "_artifacts" || name == "_staging" || name == "_cache" || name == database) return false;
  // SQLite's journal, WAL and shared-memory files sit beside the database.
  return !(name.starts_with(database) && name.size() > database.size() && name[database.size()] == '-');
}

Result<std::string> read_file(const fs::path& datadir, const fs::path& rel) {
  // Large reads: this runs on the blocking pool, so there is nothing to yield to.
  const fs::path path = datadir / rel;
  auto contents = files::read_all(path.string());
  if (!contents) return std::unexpected(Error{FileError{path.string()}});
  return std::move(*contents);
}

Result<void> save(const fs::path& path, std::string_view data) {
  if (!files::write_file(path.string(), data)) return std::unexpected(Error{FileError{path.string()}});
  return {};
}

// Used both by stage and when receiving, so README.md files anywhere and files ending
// ".build-hashes" never become artifacts.
bool not_interesting(std::string_view path) {
  return base::last_segment(path) == "README.md" || last_extension(path) == ".build-hashes";
}

// Builds the artifact list from contents already in memory, with whole-content digests and sizes
// in upload order.
std::vector<rep::file> stage(const std::vector<vardek::output_file>& data) {
  std::vector<rep::file> staged;
  for (const auto& f : data)
    if (!not_interesting(f.path))
      staged.push_back(rep::file{f.path, base::sha256(f.contents), static_cast<std::int64_t>(f.contents.size())});
  return staged;
}

// Names must match exactly at the top level, so "sub/opam-switch" does not count. The three raw
// digests are joined in this fixed order and hashed. If any one is missing the result is empty,
// and only the first file with each name is used.
std::optional<std::string> compute_input_id(const std::vector<rep::file>& artifacts) {
  std::string digests;
  for (std::string_view name : {"opam-switch", "build-environment", "system-packages"}) {
    auto it = std::find_if(artifacts.begin(), artifacts.end(), [&](const rep::file& f) { return f.filepath == name; });
    if (it == artifacts.end()) return std::nullopt;
    digests += it->sha256;
  }
  return base::sha256(digests);
}

SectionSynopsis infer_section_and_synopsis(const std::vector<vardek::output_file>& data) {
  auto entry = std::find_if(data.begin(), data.end(),
                            [](const vardek::output_file& f) { return base::last_segment(f.path) == "opam-switch"; });
  // Only the first opam-switch file, at any depth, is read. An unparsable switch, or one with more
  // or fewer than one root, gives no section at all.
  if (entry == data.end()) return {};
  try {
    auto sw = opam::parse_switch_export(entry->contents);
    if (!sw || sw->roots.size() != 1) return {};
    const std::string& root = sw->roots.begin()->name;
    const opam::File* opam_file = opam::definition(*sw, root);
    SectionSynopsis out;
    // A root name with the prefix is a unikernel even without a definition; otherwise either
    // extension field makes it one.
    bool unikernel = root.starts_with("mirage-unikernel-");
    bool monitoring = false;
    if (opam_file) {
      out.synopsis = opam::synopsis(*opam_file);
      out.description = opam::description(*opam_file);
      unikernel = unikernel || opam::extension(*opam_file, "x-mirage-opam-lock-location") ||
                  opam::extension(*opam_file, "x-mkernel-pre-build");
      monitoring = opam::depends_on(*opam_file, "mirage-monitoring");
    }
    // Example: a unikernel root with metrics-influx installed, or a definition depending on
    // mirage-monitoring, gets the Influx section.
    if (!unikernel) out.section = "Packages";
    else if (opam::contains_name(sw->installed, "metrics-influx") || monitoring)
      out.section = "Unikernels (with metrics reported to Influx)";
    else out.section = "Unikernels";
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// A top-level README.md is preferred; otherwise the first one at any depth. For ["doc/README.md",
// "README.md"] the second is returned.
std::optional<std::string> find_readme(const std::vector<vardek::output_file>& data) {
  for (const auto& f : data)
    if (f.path == "README.md") return f.contents;
  for (const auto& f : data)
    if (base::last_segment(f.path) == "README.md") return f.contents;
  return std::nullopt;
}

Result<void> prepare_staging(const fs::path& staging_dir) {
  if (auto r = files::make_directories(staging_dir.parent_path().string()); !r) return message(std::move(r.error()));
  // Only the parents are created recursively; a plain mkdir is what tells a leftover directory
  // (EEXIST) apart from a new one.
  if (::mkdir(staging_dir.c_str(), 0755) == 0) return {};
  if (errno == EEXIST) return std::unexpected(Error{Msg{"build directory already exists"}});
  return std::unexpected(Error{Msg{sys_error("mkdir", staging_dir)}});
}

Result<ConsoleAndScript> save_console_and_script(const fs::path& staging_dir, std::string_view job_name,
                                                 const base::Uuid& uuid,
                                                 const std::vector<vardek::console_line>& console,
                                                 std::string_view script) {
  VK_TRY(save(staging_dir / "script.txt", script));
  VK_TRY(save(staging_dir / "console.txt", console_file(console)));
  const fs::path dir = fs::path(job_name) / base::to_string(uuid);
  return ConsoleAndScript{dir / "console.txt", dir / "script.txt"};
}

Result<void> commit_files(const fs::path& datadir, const fs::path& staging_dir, std::string_view job_name,
                          const base::Uuid& uuid, const std::vector<rep::file>& new_files) {
  auto fail = [](std::string text) { return std::unexpected(Error{Msg{std::move(text)}}); };
  const fs::path job_dir = datadir / fs::path(job_name);
  const fs::path build_dir = job_dir / base::to_string(uuid);
  std::vector<fs::path> moved;
  const auto steps = [&]() -> Result<void> {
    for (const auto& f : new_files)
      if (auto r = files::sync_path((staging_dir / base::hex_encode(f.sha256)).string()); !r) return fail(r.error());
    // The empty name syncs the staging directory itself, which gains its build directory name by
    // the rename below.
    for (const char* name : {"console.txt", "script.txt", ""})
      if (auto r = files::sync_path((staging_dir / name).string()); !r) return fail(r.error());
    // Every directory whose entries change here is collected once and synced after the renames:
    // the data directory, the job directory, _artifacts and each shard directory used.
    std::set<fs::path> landed = {datadir, job_dir};
    if (!new_files.empty()) landed.insert(datadir / "_artifacts");
    for (const auto& f : new_files) {
      const fs::path destination = datadir / artifact_path(f);
      if (auto r = files::make_directories(destination.parent_path().string()); !r) return fail(r.error());
      const fs::path source = staging_dir / base::hex_encode(f.sha256);
      if (::rename(source.c_str(), destination.c_str()) != 0) return fail(sys_error("rename", source));
      moved.push_back(destination);
      landed.insert(destination.parent_path());
    }
    if (auto r = files::make_directories(job_dir.string()); !r) return fail(r.error());
    // A build directory still present here has no build row, since the insert of this UUID just
    // succeeded.
    if (fs::exists(build_dir)) {
      logging::warn(log_source(), "Replacing {}, left by an upload that did not finish", build_dir.string());
      std::error_code ec;
      fs::remove_all(build_dir, ec);
    }
    // rename_noreplace fails rather than overwrite a build directory that appears after the
    // removal above.
    if (auto r = files::rename_noreplace(staging_dir.string(), build_dir.string()); !r) return fail(r.error());
    for (const auto& dir : landed)
      if (auto r = files::sync_path(dir.string()); !r) return fail(r.error());
    return {};
  };
  auto done = steps();
  // Only contents moved into _artifacts are taken back; the staging directory is left to the
  // Ingest that owns it.
  if (!done) remove_new_contents(moved);
  return done;
}

Result<void> add_build(const fs::path& datadir, const fs::path& configdir, Id<UserTag> user_id,
                       const vardek::exec& head, Ingest& ingest, sqlite::Connection& db) {
  VK_TRY(refuse_bad_job_name(head.job.name));
  // An immediate transaction takes the write lock first, so fresh-content choices and file moves
  // happen while no other writer can change the artifact rows.
  auto tx = VK_TRY(sqlite::Transaction::begin_immediate(db));
  auto stored = store_build(db, datadir, user_id, head, ingest);
  if (!stored) {
    if (auto rb = tx.rollback(); !rb)
      logging::warn(log_source(), "Failed to rollback: {}", sqlite::pp_error(rb.error()));
    return std::unexpected(stored.error());
  }
  // From here the staging directory is the build's directory.
  ingest.stored();
  if (auto r = tx.commit(); !r) {
    // Without rows the files would only be orphans.
    std::error_code ec;
    fs::remove_all(datadir / fs::path(head.job.name) / base::to_string(head.uuid), ec);
    std::vector<fs::path> fresh;
    for (const auto& f : stored->fresh) fresh.push_back(datadir / artifact_path(f));
    remove_new_contents(fresh);
    return std::unexpected(Error{r.error()});
  }
  // Hook failures never reach the caller; a build without a main binary runs none.
  if (!stored->main_binary) return {};
  return execute_hooks(datadir, configdir, head.job.name, head.uuid, head.job.platform, head.start,
                       *stored->main_binary);
}

// Feeds each in-memory file to Ingest as one piece. Any error returns early, and dropping `ingest`
// removes its staging directory.
Result<void> add_build(const fs::path& datadir, const fs::path& configdir, Id<UserTag> user_id,
                       const vardek::exec& exec, sqlite::Connection& db) {
  VK_TRY(refuse_bad_job_name(exec.job.name));
  auto ingest = VK_TRY(Ingest::open(datadir, exec));
  for (const auto& f : exec.data) {
    VK_TRY(ingest->begin(f.path, f.contents.size()));
    VK_TRY(ingest->write(f.contents));
    VK_TRY(ingest->end());
  }
  return add_build(datadir, configdir, user_id, exec, *ingest, db);
}

Result<void> delete_build(std::string_view job_name, Id<BuildTag> id, const base::Uuid& uuid, Leftovers& leftovers,
                          sqlite::Connection& db) {
  // Orphans are collected before the rows go; afterwards the build id would no longer lead to
  // their digests.
  auto orphans = VK_TRY(db.collect(vardek_db::build_artifact::get_orphaned_by_build, id));
  VK_TRY(db.exec(vardek_db::build_artifact::remove_by_build, id));
  VK_TRY(db.exec(vardek_db::build::remove, id));
  leftovers.directories.push_back(fs::path(job_name) / base::to_string(uuid));
  for (rep::Bytes& digest : orphans) leftovers.digests.push_back(std::move(digest.data));
  return {};
}

// Directories are removed without a lock, as no row names them any more. Each digest is checked
// under the write lock and its file removed only when no artifact row holds it; a repeated digest
// is checked once.
Result<std::size_t> remove_leftovers(const fs::path& datadir, const Leftovers& leftovers, sqlite::Connection& db) {
  std::error_code ec;
  for (const auto& dir : leftovers.directories) {
    fs::remove_all(datadir / dir, ec);  // a missing directory is no error
    if (ec) logging::warn(log_source(), "failed to remove build directory {}: {}", (datadir / dir).string(), ec.message());
  }
  // The lock keeps uploads from storing one of these contents meanwhile.
  auto tx = VK_TRY(sqlite::Transaction::begin_immediate(db));
  std::size_t removed = 0;
  std::set<std::string> seen;
  for (const auto& digest : leftovers.digests) {
    if (!seen.insert(digest).second) continue;
    if (VK_TRY(db.find(vardek_db::build_artifact::exists, rep::Bytes{digest}))) continue;
    // artifact_path needs only the digest, so the file's other fields stay empty.
    const fs::path path = datadir / artifact_path(rep::file{.filepath = {}, .sha256 = digest, .size = 0});
    if (fs::remove(path, ec)) ++removed;
    if (ec) logging::warn(log_source(), "failed to remove orphan artifact {}: {}", path.string(), ec.message());
  }
  VK_TRY(tx.commit());
  return removed;
}

std::vector<std::string> hook_arguments(const fs::path& datadir, std::string_view job_name, const base::Uuid& uuid,
                                        std::string_view platform, base::Ptime start, const rep::file& main_binary) {
  const base::DateTime t = base::to_date_time(start);
  return {
      fmt::format("--build-time={:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", t.year, t.month, t.day, t.hour, t.minute,
                  t.second),
      "--sha256=" + base::hex_encode(main_binary.sha256),
      fmt::format("--job={}", job_name),
      "--uuid=" + base::to_string(uuid),
      fmt::format("--platform={}", platform),
      "--cache-dir=" + cachedir(datadir).string(),
      "--data-dir=" + datadir.string(),
      "--main-binary-filepath=" + main_binary.filepath.string(),
      (datadir / artifact_path(main_binary)).string(),
  };
}

std::string hook_command_line(std::string_view hook, const std::vector<std::string>& arguments) {
  std::string line = process::shell_quote(hook);
  for (const auto& a : arguments) {
    line += ' ';
    line += process::shell_quote(a);
  }
  return line;
}

std::vector<fs::path> runnable_hooks(const fs::path& configdir) {
  std::vector<fs::path> hooks;
  const fs::path folder = configdir / "upload-hooks";
  auto names = files::list_directory(folder.string());
  if (!names) return hooks;
  for (const std::string& name : *names) {
    const fs::path candidate = folder / name;
    struct stat st {};
    // An entry that cannot be examined (a dangling link) is no hook either.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111 && last_extension(name) == ".sh")
      hooks.push_back(candidate);
  }
  return hooks;
}

Result<void> execute_hooks(const fs::path& datadir, const fs::path& configdir, std::string_view job_name,
                           const base::Uuid& uuid, std::string_view platform, base::Ptime start,
                           const rep::file& main_binary) {
  const auto arguments = hook_arguments(datadir, job_name, uuid, platform, start, main_binary);
  logging::debug(log_source(), "executing hooks with {}", hook_command_line("hook", arguments));
  for (const auto& hook : runnable_hooks(configdir))
    if (auto started = process::spawn_detached({"sh", "-c", hook_command_line(hook.string(), arguments) + " &"});
        !started)
      logging::warn(log_source(), "Failed to start hook {}: {}", hook.string(), started.error());
  return {};
}

namespace {

// The notes of the file, or the reason it could not be opened.
std::expected<Solo5Memo::Notes, std::string> read_solo5_notes(const fs::path& path) {
  // Returns empty notes, which callers keep like any other result, unlike a failed mapping.
  auto failed = [&](const std::string& why) {
    logging::debug(log_source(), "Failed to query solo5 manifest/ABI for {}: {}", path.string(), why);
    return Solo5Memo::Notes{};
  };
  auto mapping = solo5::Mapping::open(path);
  if (!mapping) {
    failed(mapping.error());
    return std::unexpected(mapping.error());
  }
  auto manifest = solo5::manifest(mapping->bytes());
  auto abi = solo5::abi(mapping->bytes());
  // A file that maps but holds no readable manifest or ABI gives empty notes, not an error.
  if (!manifest) return failed(manifest.error());
  if (!abi) return failed(abi.error());
  return std::pair{std::move(*manifest), *abi};
}

// What an entry of the memo holds, roughly: key, notes and bookkeeping.
std::uint64_t memo_cost(const Solo5Memo::Notes& notes) {
  // Each device adds its struct size plus its name length, so the charge grows with the manifest.
  std::uint64_t cost = 160;
  if (notes)
    for (const auto& device : notes->first.devices) cost += sizeof(device) + device.name.size();
  return cost;
}

}  // namespace

std::optional<std::pair<solo5::Manifest, solo5::Abi>> solo5_manifest(const fs::path& datadir, const rep::file& f) {
  // Uncached: every call maps and reads the file, and both kinds of failure give nothing.
  return read_solo5_notes(datadir / artifact_path(f)).value_or(std::nullopt);
}

Solo5Memo::Notes Solo5Memo::notes(const fs::path& datadir, const rep::file& f) {
  {
    std::lock_guard lock(mutex_);
    // A hit returns a copy taken under the lock, so later puts cannot change it.
    if (const Notes* known = memo_.find(f.sha256)) return *known;
  }
  // Read outside the lock: two threads may read the same file once each.
  auto read = read_solo5_notes(datadir / artifact_path(f));
  // A failed mapping is not memoized, so the next call tries the file again.
  if (!read) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Both threads of a race may store the same key; each entry is charged memo_cost.
  memo_.put(f.sha256, *read, memo_cost(*read));
  return std::move(*read);
}

std::uint64_t Solo5Memo::bytes() const {
  std::lock_guard lock(mutex_);
  return memo_.cost();
}

// Nothing for an unknown name; an error only when the query itself fails.
Result<std::optional<std::pair<Id<UserTag>, rep::user_info>>> user(std::string_view name, sqlite::Connection& db) {
  auto found = VK_TRY(db.find_opt(vardek_db::user::get_user, std::string(name)));
  if (!found) return std::nullopt;
  auto& [id, info] = *found;
  return std::pair{id, std::move(info)};
}

Result<bool> authorized(Id<UserTag> user_id, const rep::user_info& info, std::string_view job_name,
                        sqlite::Connection& db) {
  // Unrestricted users pass for any name, even a job that does not exist yet. Restricted users
  // need an existing job and an access_list row for it.
  if (!info.restricted) return true;
  auto job = VK_TRY(db.find_opt(vardek_db::job::get_id_by_name, std::string(job_name)));
  if (!job) return false;
  auto row = VK_TRY(db.find_opt(vardek_db::access_list::get_opt, user_id, *job));
  return row.has_value();
}

Result<bool> build_exists(const base::Uuid& uuid, sqlite::Connection& db) {
  auto found = VK_TRY(db.find_opt(vardek_db::build::get_by_uuid, uuid));
  return found.has_value();
}

}  // namespace model
