/*
 * Reads the server's database and data directory for the model: each operation runs one or a few
 * vardek_db statements on the caller's connection and converts the rows into representation types
 * or plain values. An absent row that an operation requires becomes NotFound through required,
 * while optional lookups pass none through. Higher operations compose lower ones, chiefly build,
 * build_artifact, job_id and readme, and some read stored files from the data directory. Builds
 * grouped by main binary are listed inside one transaction, a build record is re-encoded from rows
 * and files, and visualization lookups map a build to the hash that keys its cached rendering.
 */
#include "model/read.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "db/vardek_db.hpp"
#include "model/console.hpp"
#include "model/layout.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"
#include "platform/log/log.hpp"
#include "records/asn.hpp"

namespace model {

namespace {

namespace fs = std::filesystem;

// A row the operation needs, NotFound when the request found none.
template <typename T>
Result<T> required(sqlite::Result<std::optional<T>> r) {
  // A database error is wrapped as a model Error and an empty result becomes NotFound; otherwise
  // the row is moved out.
  if (!r) return std::unexpected(Error{std::move(r.error())});
  if (!*r) return not_found();
  return std::move(**r);
}

// One lookup per key; the first failure ends the walk. The builds come in the
// reverse order of the keys, as the pages have always listed them.
template <typename Lookup>
Result<std::vector<representation::build>> prepend_each(const std::vector<representation::Bytes>& keys, sqlite::Connection& db,
                                             const Lookup& lookup) {
  std::vector<representation::build> found;
  for (const auto& key : keys) {
    // Lookups run in key order, and any failure returns at once, discarding what was found so far.
    auto b = VK_TRY(db.find(lookup, key));
    found.push_back(std::move(b));
  }
  std::reverse(found.begin(), found.end());
  return found;
}

}  // namespace

Result<std::pair<Id<BuildTag>, representation::build>> build(const base::Uuid& uuid, sqlite::Connection& db) {
  // NotFound for an unknown uuid; the pair keeps the row id for the queries keyed by build id.
  auto found = VK_TRY(required(db.find_opt(vardek_db::build::get_by_uuid, uuid)));
  auto& [id, row] = found;
  return std::pair{id, std::move(row)};
}

Result<void> check_build_of_job(std::string_view job_name, const base::Uuid& uuid, sqlite::Connection& db) {
  auto job = VK_TRY(job_id(job_name, db));
  // An unknown job and a build of another job both give NotFound, so the two cases look the same
  // to the caller.
  if (!job) return not_found();
  auto found = VK_TRY(build(uuid, db));
  if (found.second.job_id != *job) return not_found();
  return {};
}

Result<representation::file> build_artifact(const base::Uuid& build_uuid, const fs::path& filepath, sqlite::Connection& db) {
  // The row is a tuple whose second element is the file; its id is dropped.
  auto found = VK_TRY(required(db.find_opt(vardek_db::build_artifact::get_by_build_uuid, build_uuid, filepath)));
  return std::move(std::get<1>(found));
}

Result<representation::file> build_artifact_by_id(Id<BuildArtifactTag> id, sqlite::Connection& db) {
  return db.find(vardek_db::build_artifact::get, id);
}

Result<std::string> build_artifact_data(const fs::path& datadir, const base::Uuid& build_uuid,
                                        const fs::path& filepath, sqlite::Connection& db) {
  auto f = VK_TRY(build_artifact(build_uuid, filepath, db));
  // artifact_path locates the row's file inside datadir; a missing row gives NotFound before any
  // file is read.
  return read_file(datadir, artifact_path(f));
}

Result<std::vector<representation::file>> build_artifacts(Id<BuildTag> build_id, sqlite::Connection& db) {
  auto rows = VK_TRY(db.collect(vardek_db::build_artifact::get_all_by_build, build_id));
  std::vector<representation::file> files;
  files.reserve(rows.size());
  // Drops each row's artifact id and keeps the statement's order.
  for (auto& [id, f] : rows) files.push_back(std::move(f));
  return files;
}

Result<std::optional<std::pair<representation::build, representation::file>>> build_with_main_binary(
    Id<JobTag> job_id, const std::optional<std::string>& platform, sqlite::Connection& db) {
  // A platform of none is passed to the statement as is; the artifact id is dropped from the
  // result.
  auto found = VK_TRY(db.find_opt(vardek_db::build::get_latest_successful_with_binary, job_id, platform));
  if (!found) return std::nullopt;
  auto& [id, row, f] = *found;
  return std::pair{std::move(row), std::move(f)};
}

Result<std::optional<std::pair<std::string, representation::build>>> build_hash(std::string_view sha256,
                                                                     sqlite::Connection& db) {
  // The digest string is wrapped in Bytes as given; it is not hex-decoded here.
  auto found = VK_TRY(db.find_opt(vardek_db::build::get_with_jobname_by_hash, representation::Bytes{std::string(sha256)}));
  if (!found) return std::nullopt;
  auto& [job, row] = *found;
  return std::pair{std::move(job), std::move(row)};
}

Result<fs::path> build_console_by_uuid(const fs::path& datadir, const base::Uuid& uuid, sqlite::Connection& db) {
  auto found = VK_TRY(build(uuid, db));
  // Only joins the stored relative path to datadir; whether the file exists is not checked.
  return datadir / found.second.console;
}

Result<fs::path> build_script_by_uuid(const fs::path& datadir, const base::Uuid& uuid, sqlite::Connection& db) {
  auto found = VK_TRY(build(uuid, db));
  return datadir / found.second.script;
}

Result<std::vector<JobBuild>> builds_grouped_by_output(Id<JobTag> job_id, const std::optional<std::string>& platform,
                                                       sqlite::Connection& db) {
  // One snapshot: a build committed between the two requests would leave a
  // listed digest without its holder.
  auto snapshot = VK_TRY(sqlite::Transaction::begin(db));
  // A digest may occur more than once; only its first occurrence produces an entry, so the entries
  // follow the order of first occurrences.
  const auto digests = VK_TRY(db.collect(vardek_db::build::get_main_binary_digests, job_id, platform));
  std::unordered_set<std::string_view> seen;
  seen.reserve(digests.size());
  std::vector<JobBuild> entries;
  for (const representation::Bytes& digest : digests) {
    // The views in seen point into digests, which stays unchanged until the loop ends.
    if (!seen.insert(digest.data).second) continue;
    std::optional<std::tuple<Id<BuildArtifactTag>, base::Ptime>> latest;
    // Among all holders of the digest, keeps the one that comes_first orders first by start and
    // artifact id.
    VK_TRY(db.iter(
        vardek_db::build::get_holders,
        [&](std::tuple<Id<BuildArtifactTag>, base::Ptime> holder) -> std::optional<std::string> {
          const auto& [id, start] = holder;
          if (!latest || comes_first(start, id.value, std::get<1>(*latest), std::get<0>(*latest).value)) latest = holder;
          return std::nullopt;
        },
        digest));
    // A digest with no holder is reported as a database error rather than skipped.
    if (!latest) return std::unexpected(sqlite::Error{vardek_db::build::get_holders.sql, "no holder", SQLITE_ERROR});
    // Loads the build and the file of the chosen artifact.
    auto [row, f] = VK_TRY(db.find(vardek_db::build::get_artifact_with_build, std::get<0>(*latest)));
    entries.push_back({std::move(row), std::move(f)});
  }
  return entries;
}

Result<std::vector<JobBuild>> builds_grouped_by_output_with_failed(Id<JobTag> job_id,
                                                                   const std::optional<std::string>& platform,
                                                                   sqlite::Connection& db) {
  auto grouped = VK_TRY(builds_grouped_by_output(job_id, platform, db));
  auto failed = VK_TRY(db.collect(vardek_db::build::get_failed_builds, job_id, platform));

  std::vector<JobBuild> merged;
  merged.reserve(grouped.size() + failed.size());
  auto g = grouped.begin();
  auto f = failed.begin();
  // Merges two lists that must both already be newest first, comparing by start; on equal starts
  // the grouped entry goes first. Grouped starts 10, 5 and failed 7, 5 give 10, 7, 5 grouped, 5
  // failed.
  while (g != grouped.end() && f != failed.end()) {
    if (g->build.start >= f->start) merged.push_back(std::move(*g++));
    else merged.push_back({std::move(*f++), std::nullopt});
  }
  // Whichever list remains is appended unchanged once the other is used up; failed builds carry no
  // main binary.
  for (; g != grouped.end(); ++g) merged.push_back(std::move(*g));
  for (; f != failed.end(); ++f) merged.push_back({std::move(*f), std::nullopt});
  return merged;
}

Result<std::vector<std::pair<std::string, representation::build>>> failed_builds(std::int64_t start, std::int64_t count,
                                                                      const std::optional<std::string>& platform,
                                                                      sqlite::Connection& db) {
  // start and count page through the failed builds of all jobs; each row pairs a job name with its
  // build.
  auto rows = VK_TRY(db.collect(vardek_db::build::get_all_failed, start, count, platform));
  std::vector<std::pair<std::string, representation::build>> builds;
  builds.reserve(rows.size());
  for (auto& [job, row] : rows) builds.emplace_back(std::move(job), std::move(row));
  return builds;
}

Result<std::optional<representation::build>> latest_successful_build(Id<JobTag> job_id,
                                                          const std::optional<std::string>& platform,
                                                          sqlite::Connection& db) {
  return db.find_opt(vardek_db::build::get_latest_successful, job_id, platform);
}

Result<std::optional<base::Uuid>> latest_successful_build_uuid(Id<JobTag> job_id,
                                                               const std::optional<std::string>& platform,
                                                               sqlite::Connection& db) {
  auto latest = VK_TRY(latest_successful_build(job_id, platform, db));
  if (!latest) return std::nullopt;
  return latest->uuid;
}

Result<std::vector<representation::build>> builds_with_same_input_and_same_main_binary(Id<BuildTag> build_id,
                                                                            sqlite::Connection& db) {
  return db.collect(vardek_db::build::get_same_input_same_output_builds, build_id);
}

Result<std::vector<representation::build>> builds_with_same_input_and_different_main_binary(Id<BuildTag> build_id,
                                                                                 sqlite::Connection& db) {
  // First the digests of other main binaries from the same input, then one build per digest,
  // listed in reverse.
  auto hashes = VK_TRY(db.collect(vardek_db::build::get_same_input_different_output_hashes, build_id));
  return prepend_each(hashes, db, vardek_db::build::get_by_hash);
}

Result<std::vector<representation::build>> builds_with_different_input_and_same_main_binary(Id<BuildTag> build_id,
                                                                                 sqlite::Connection& db) {
  // First the inputs of builds with the same main binary, then one build per input, listed in
  // reverse.
  auto inputs = VK_TRY(db.collect(vardek_db::build::get_different_input_same_output_input_ids, build_id));
  return prepend_each(inputs, db, vardek_db::build::get_one_by_input_id);
}

Result<std::optional<representation::build>> next_successful_build_different_output(Id<BuildTag> build_id,
                                                                         sqlite::Connection& db) {
  return db.find_opt(vardek_db::build::get_next_successful_different_output, build_id);
}

Result<std::optional<representation::build>> previous_successful_build_different_output(Id<BuildTag> build_id,
                                                                             sqlite::Connection& db) {
  return db.find_opt(vardek_db::build::get_previous_successful_different_output, build_id);
}

Result<std::int64_t> data_version(sqlite::Connection& db) { return db.find(vardek_db::get_data_version); }

Result<std::optional<std::int64_t>> data_version_if_free(sqlite::Connection& db) {
  constexpr int usual_timeout_ms = 5000;  // as sqlite::Connection::open sets it
  // A zero busy timeout makes the read fail at once instead of waiting while another connection
  // holds the lock.
  sqlite3_busy_timeout(db.handle(), 0);
  auto version = db.find(vardek_db::get_data_version);
  // The usual timeout is restored before the result is inspected, so both outcomes leave the
  // connection as it was opened.
  sqlite3_busy_timeout(db.handle(), usual_timeout_ms);
  // The low byte of an extended result code is the primary SQLite code, so any SQLITE_BUSY variant
  // gives none; other errors are returned.
  if (!version && (version.error().code & 0xff) == SQLITE_BUSY) return std::nullopt;
  return VK_TRY(std::move(version));
}

Result<std::vector<JobSummary>> jobs_with_section_synopsis(sqlite::Connection& db) {
  auto rows = VK_TRY(db.collect(vardek_db::job::get_all_with_section_synopsis));
  std::vector<JobSummary> jobs;
  jobs.reserve(rows.size());
  for (auto& [id, name, section, synopsis] : rows)
    jobs.push_back({id, std::move(name), std::move(section), std::move(synopsis)});
  return jobs;
}

Result<std::vector<std::string>> platforms_of_job(Id<JobTag> job_id, sqlite::Connection& db) {
  return db.collect(vardek_db::build::get_platforms_for_job, job_id);
}

Result<std::optional<Id<JobTag>>> job_id(std::string_view name, sqlite::Connection& db) {
  return db.find_opt(vardek_db::job::get_id_by_name, std::string(name));
}

Result<std::string> job_name(Id<JobTag> job_id, sqlite::Connection& db) {
  return db.find(vardek_db::job::get, job_id);
}

Result<std::optional<std::string>> readme(Id<JobTag> job_id, sqlite::Connection& db) {
  // A README lookup must not fail merely because no job ever had one.
  auto tag = VK_TRY(db.find_opt(vardek_db::tag::get_id_by_name_opt, std::string("readme.md")));
  // Without the tag row no job has a README, which is none, not an error.
  if (!tag) return std::nullopt;
  return db.find_opt(vardek_db::job_tag::get_value, *tag, job_id);
}

Result<std::pair<Id<JobTag>, std::optional<std::string>>> job_and_readme(std::string_view name,
                                                                         sqlite::Connection& db) {
  // Unlike job_id, this reports an unknown name as NotFound.
  auto id = VK_TRY(required(db.find_opt(vardek_db::job::get_id_by_name, std::string(name))));
  auto text = VK_TRY(readme(id, db));
  return std::pair{id, std::move(text)};
}

Result<std::string> exec_of_build(const fs::path& datadir, const base::Uuid& uuid, const RecordOptions& options,
                                  sqlite::Connection& db) {
  auto found = VK_TRY(build(uuid, db));
  const auto& [build_id, row] = found;
  auto name = VK_TRY(job_name(row.job_id, db));
  // Script and console are read from the store; a missing file fails the whole record.
  auto script = VK_TRY(read_file(datadir, row.script));
  auto console_text = VK_TRY(read_file(datadir, row.console));
  std::vector<vardek::console_line> console;
  // strict_console makes a malformed console an error; otherwise the lenient parser is used.
  if (options.strict_console) console = VK_TRY(parse_console_strict(console_text));
  else console = parse_console(console_text);
  auto artifacts = VK_TRY(build_artifacts(build_id, db));
  std::optional<std::string> text;
  // The README is the job's current one, read only on request, and it becomes the first data
  // entry.
  if (options.current_readme) text = VK_TRY(readme(row.job_id, db));

  // Read in row order, so that the first missing file is the one reported;
  // the record lists the artifacts in reverse.
  std::vector<vardek::output_file> stored;
  stored.reserve(artifacts.size());
  for (const auto& f : artifacts) {
    auto contents = VK_TRY(read_file(datadir, artifact_path(f)));
    stored.push_back({f.filepath.string(), std::move(contents)});
  }
  std::vector<vardek::output_file> data;
  data.reserve(stored.size() + 1);
  if (text) data.push_back({"README.md", std::move(*text)});
  // After the README, the artifacts are appended in the reverse of their read order.
  std::move(stored.rbegin(), stored.rend(), std::back_inserter(data));

  const vardek::exec record{
      .job = {.name = std::move(name), .platform = row.platform, .script = std::move(script)},
      .uuid = row.uuid,
      .console = std::move(console),
      .start = row.start,
      .finish = row.finish,
      .result = row.result,
      .data = std::move(data),
  };
  return vardek::encode_exec(record);
}

Result<std::string> exec_of_build(const fs::path& datadir, const base::Uuid& uuid, sqlite::Connection& db) {
  // Encodes with default options.
  return exec_of_build(datadir, uuid, RecordOptions{}, db);
}

Result<std::string> hash_viz_input(const base::Uuid& uuid, viz::VizType kind, sqlite::Connection& db) {
  std::optional<fs::path> main_binary;
  // Only the treemap's input depends on the main binary's path, so only it needs the build and its
  // binary; a build without one is NotFound.
  if (kind == viz::VizType::Treemap) {
    auto found = VK_TRY(build(uuid, db));
    if (!found.second.main_binary) return not_found();
    auto binary = VK_TRY(build_artifact_by_id(*found.second.main_binary, db));
    main_binary = std::move(binary.filepath);
  }
  // When this kind and binary give no input path, the result is NotFound; otherwise the input
  // artifact must exist for the build.
  const auto input = viz::viz_input_filepath(kind, main_binary);
  if (!input) return not_found();
  auto f = VK_TRY(build_artifact(uuid, *input, db));
  // The hex SHA-256 of the input artifact is the key the rendered cache is looked up by.
  return base::hex_encode(f.sha256);
}

Result<std::optional<fs::path>> try_load_cached_visualization(const fs::path& datadir, const base::Uuid& uuid,
                                                              viz::VizType kind, sqlite::Connection& db) {
  const fs::path cache = cachedir(datadir);
  // Cache errors are reported as messages; a kind that was never rendered gives none before the
  // database is touched.
  auto version = viz::rendered_version(cache, kind);
  if (!version) return message(std::move(version.error()));
  if (!*version) return std::nullopt;
  auto hash = VK_TRY(hash_viz_input(uuid, kind, db));
  // The rendered path combines the cache directory, the kind, the input hash and the rendered
  // version.
  auto path = viz::rendered_path(cache, kind, hash, **version);
  if (!path) return message(std::move(path.error()));
  return std::move(*path);
}

}  // namespace model
