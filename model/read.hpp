#pragma once
// The model's read side: the lookups behind the browsing handlers, the
// reproducibility neighbours of a build, the console parser and the
// re-encoding of a stored build as its upload record, and the lookup of a
// build's cached visualisation. Every database operation takes the
// connection last and runs no transaction of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/representation.hpp"
#include "model/error.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "records/vardek.hpp"
#include "viz/viz.hpp"

namespace model {

// The pages' order of builds, the one idx_build_job_start keeps: newest
// start first, the lower id on equal start. Whether (start, id) comes
// before (other_start, other_id).
inline bool comes_first(base::Ptime start, std::int64_t id, base::Ptime other_start, std::int64_t other_id) {
  return start > other_start || (start == other_start && id < other_id);
}

namespace fs = std::filesystem;

using representation::BuildArtifactTag;
using representation::Id;
using representation::UserTag;
using representation::BuildTag;
using representation::JobTag;

// A build as listed on a job page: with the file of its main binary, or
// without one for a build that produced none.
struct JobBuild {
  representation::build build;
  std::optional<representation::file> main_binary;
  bool operator==(const JobBuild&) const = default;
};

// A job as listed on the front page.
struct JobSummary {
  Id<JobTag> id;
  std::string name;
  std::optional<std::string> section;
  std::optional<std::string> synopsis;
  bool operator==(const JobSummary&) const = default;
};

// Builds and artifacts.

// NotFound when no build has that UUID.
Result<std::pair<Id<BuildTag>, representation::build>> build(const base::Uuid& uuid, sqlite::Connection& db);
// NotFound unless a build of the named job has that UUID: a build's pages
// and files are found under its own job only.
Result<void> check_build_of_job(std::string_view job_name, const base::Uuid& uuid, sqlite::Connection& db);
// NotFound when the build has no artifact at that path.
Result<representation::file> build_artifact(const base::Uuid& build_uuid, const std::filesystem::path& filepath,
                                            sqlite::Connection& db);
// A missing row is a database error: callers hold the id of an existing row.
Result<representation::file> build_artifact_by_id(Id<BuildArtifactTag> id, sqlite::Connection& db);
// The stored contents; FileError with the full path when unreadable.
Result<std::string> build_artifact_data(const std::filesystem::path& datadir, const base::Uuid& build_uuid,
                                        const std::filesystem::path& filepath, sqlite::Connection& db);
// Every artifact of the build, main binary included.
Result<std::vector<representation::file>> build_artifacts(Id<BuildTag> build_id, sqlite::Connection& db);
// The job's latest build with a main binary, with that binary's file.
Result<std::optional<std::pair<representation::build, representation::file>>> build_with_main_binary(
    Id<JobTag> job_id, const std::optional<std::string>& platform, sqlite::Connection& db);
// The latest build, of any job, with an artifact of that SHA-256 (raw bytes).
Result<std::optional<std::pair<std::string, representation::build>>> build_hash(std::string_view sha256,
                                                                                sqlite::Connection& db);
// datadir joined with the build's console (script) file; the file is not opened.
Result<std::filesystem::path> build_console_by_uuid(const std::filesystem::path& datadir, const base::Uuid& uuid,
                                                    sqlite::Connection& db);
Result<std::filesystem::path> build_script_by_uuid(const std::filesystem::path& datadir, const base::Uuid& uuid,
                                                   sqlite::Connection& db);

// One entry per distinct main binary of the job, latest first; each shows
// the latest build, of any job, holding an artifact with that content. One
// statement, however many binaries.
Result<std::vector<JobBuild>> builds_grouped_by_output(Id<JobTag> job_id, const std::optional<std::string>& platform,
                                                       sqlite::Connection& db);
// The grouped entries merged by start time with the job's builds without a
// main binary, newest first; on equal start the main binary comes first.
Result<std::vector<JobBuild>> builds_grouped_by_output_with_failed(Id<JobTag> job_id,
                                                                   const std::optional<std::string>& platform,
                                                                   sqlite::Connection& db);
// Builds of every job without a main binary, newest first, with job names.
Result<std::vector<std::pair<std::string, representation::build>>> failed_builds(
    std::int64_t start, std::int64_t count, const std::optional<std::string>& platform, sqlite::Connection& db);
Result<std::optional<representation::build>> latest_successful_build(Id<JobTag> job_id,
                                                                     const std::optional<std::string>& platform,
                                                                     sqlite::Connection& db);
Result<std::optional<base::Uuid>> latest_successful_build_uuid(Id<JobTag> job_id,
                                                               const std::optional<std::string>& platform,
                                                               sqlite::Connection& db);

// Reproducibility neighbours of a build.
Result<std::vector<representation::build>> builds_with_same_input_and_same_main_binary(Id<BuildTag> build_id,
                                                                                       sqlite::Connection& db);
// The latest build per differing main binary, in the reverse order of the
// digests the catalogue yields.
Result<std::vector<representation::build>> builds_with_same_input_and_different_main_binary(Id<BuildTag> build_id,
                                                                                            sqlite::Connection& db);
// The latest build per differing input, in the reverse order of the input ids.
Result<std::vector<representation::build>> builds_with_different_input_and_same_main_binary(Id<BuildTag> build_id,
                                                                                            sqlite::Connection& db);
// Nearest later (earlier) successful build of the same job and platform with
// another main binary.
Result<std::optional<representation::build>> next_successful_build_different_output(Id<BuildTag> build_id,
                                                                                    sqlite::Connection& db);
Result<std::optional<representation::build>> previous_successful_build_different_output(Id<BuildTag> build_id,
                                                                                        sqlite::Connection& db);

// SQLite's data version of the file as this connection sees it: it moves
// with every commit of any other connection, other processes' included.
Result<std::int64_t> data_version(sqlite::Connection& db);
// As data_version, without waiting: none while a writer holds the file
// (the connection's busy timeout is put back afterwards).
Result<std::optional<std::int64_t>> data_version_if_free(sqlite::Connection& db);

// Jobs.

// By section (jobs without one first), then name.
Result<std::vector<JobSummary>> jobs_with_section_synopsis(sqlite::Connection& db);
// Distinct, ascending.
Result<std::vector<std::string>> platforms_of_job(Id<JobTag> job_id, sqlite::Connection& db);
Result<std::optional<Id<JobTag>>> job_id(std::string_view name, sqlite::Connection& db);
// A missing job is a database error.
Result<std::string> job_name(Id<JobTag> job_id, sqlite::Connection& db);
// The job's "readme.md" tag value; none when the tag was never stored.
Result<std::optional<std::string>> readme(Id<JobTag> job_id, sqlite::Connection& db);
// NotFound for an unknown job name.
Result<std::pair<Id<JobTag>, std::optional<std::string>>> job_and_readme(std::string_view name,
                                                                         sqlite::Connection& db);

// Stored builds as upload records.

// How a stored build becomes its record. The download adds the job's
// current README and skips console lines it cannot read; extract-build
// gives the stored build alone and refuses a console time that is not a
// number rather than lose the line.
struct RecordOptions {
  bool current_readme = true;
  bool strict_console = false;
};

// The DER-encoded record of a stored build: its script, console and stored
// artifacts in the reverse of their row order, behind the job's current
// README when the options ask for it. NotFound for an unknown build;
// FileError for a missing file (the first in row order); Msg for a console
// line refused by the strict parser.
Result<std::string> exec_of_build(const std::filesystem::path& datadir, const base::Uuid& uuid,
                                  const RecordOptions& options, sqlite::Connection& db);
// The record as the download serves it.
Result<std::string> exec_of_build(const std::filesystem::path& datadir, const base::Uuid& uuid,
                                  sqlite::Connection& db);

// Visualisations.

// The lower-case hex SHA-256 of the artifact that keys the build's
// visualisation, taken from the artifact row. NotFound for an unknown build,
// a treemap of a build without main binary, or a missing input artifact.
Result<std::string> hash_viz_input(const base::Uuid& uuid, viz::VizType kind, sqlite::Connection& db);
// The cached file to serve; none when the visualisation was never rendered
// (no cache directory, no version directory of its kind, no file for its
// input in any version). The cache is scanned before the database is
// consulted; a cache that cannot be read is Msg.
Result<std::optional<std::filesystem::path>> try_load_cached_visualization(const std::filesystem::path& datadir,
                                                                          const base::Uuid& uuid, viz::VizType kind,
                                                                          sqlite::Connection& db);

}  // namespace model
