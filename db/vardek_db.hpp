#pragma once
// The database file: its schema, the statements that create it, and every
// request the programs run against it, grouped by table.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/representation.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace vardek_db {

inline constexpr std::int32_t application_id = 1234839235;  // 0x499A26C3
inline constexpr std::int64_t current_version = 18;

// The database file's name inside the data directory.
inline constexpr std::string_view database_file = "vardek.sqlite3";
// The data directory joined with the database file name ("/" between them
// unless the directory already ends with one).
std::string database_path(const std::string& datadir);

// The statements of the current schema, one per table and index; older
// schemas (the migration tool's) reuse those that have not changed.
namespace schema {
extern const std::string create_job, create_build, create_build_artifact, create_user, create_access_list,
    create_tag, create_job_tag;
inline const std::string idx_build_job_start = "CREATE INDEX idx_build_job_start ON build(job, start_d DESC, start_ps DESC)";
inline const std::string idx_build_failed =
    "CREATE INDEX idx_build_failed ON build(job, start_d DESC, start_ps DESC) WHERE main_binary IS NULL";
inline const std::string idx_build_input_id = "CREATE INDEX idx_build_input_id ON build(input_id)";
inline const std::string idx_build_main_binary = "CREATE INDEX idx_build_main_binary ON build(main_binary)";
inline const std::string idx_build_artifact_sha256 = "CREATE INDEX idx_build_artifact_sha256 ON build_artifact(sha256)";
inline const std::string idx_build_artifact_build = "CREATE INDEX idx_build_artifact_build ON build_artifact(build)";
}  // namespace schema

// The statements that turn an empty file into one of the current schema, in
// the order they run.
const std::vector<std::string>& migrate();

inline const sqlite::Find<std::int32_t> get_application_id{"PRAGMA application_id"};
inline const sqlite::Find<std::int64_t> get_version{"PRAGMA user_version"};
// Moves whenever another connection, of this process or another, commits a
// change to the file (the asking connection's own commits leave it alone).
inline const sqlite::Find<std::int64_t> get_data_version{"PRAGMA data_version"};
inline const sqlite::Exec<> set_application_id{"PRAGMA application_id = " + std::to_string(application_id)};
inline const sqlite::Exec<> set_current_version{"PRAGMA user_version = " + std::to_string(current_version)};
// Foreign keys checked at commit, so that rows can go in any order. SQLite
// forgets the pragma at every commit or rollback: each transaction states it
// again.
inline const sqlite::Exec<> defer_foreign_keys{"PRAGMA defer_foreign_keys = ON"};

using representation::AccessListTag;
using representation::BuildArtifactTag;
using representation::BuildTag;
using representation::Id;
using representation::JobTag;
using representation::TagTag;
using representation::UserTag;

// Optional text parameters (a platform filter) bind NULL for "any".
using platform_filter = std::optional<std::string>;

namespace job {
inline const sqlite::Find<std::string, Id<JobTag>> get{"SELECT name FROM job WHERE id = ?"};
inline const sqlite::FindOpt<Id<JobTag>, std::string> get_id_by_name{"SELECT id FROM job WHERE name = ?"};
// Every job with its "section" and "synopsis" values, by section (NULL
// first), then name. The tag rows are joined outside-in so that a missing
// tag name leaves the values NULL rather than dropping every job.
inline const sqlite::Collect<std::tuple<Id<JobTag>, std::string, std::optional<std::string>, std::optional<std::string>>>
    get_all_with_section_synopsis{
        "SELECT j.id, j.name, section.value, synopsis.value "
        "FROM job j "
        "LEFT JOIN tag section_tag ON section_tag.tag = 'section' "
        "LEFT JOIN tag synopsis_tag ON synopsis_tag.tag = 'synopsis' "
        "LEFT JOIN job_tag section ON section.job = j.id AND section.tag = section_tag.id "
        "LEFT JOIN job_tag synopsis ON synopsis.job = j.id AND synopsis.tag = synopsis_tag.id "
        "ORDER BY section.value, j.name ASC"};
inline const sqlite::Exec<std::string> try_add{"INSERT OR IGNORE INTO job (name) VALUES (?)"};
inline const sqlite::Exec<Id<JobTag>> remove{"DELETE FROM job WHERE id = ?"};
}  // namespace job

namespace tag {
inline const sqlite::Find<Id<TagTag>, std::string> get_id_by_name{"SELECT id FROM tag WHERE tag = ?"};
// As get_id_by_name, for a tag that may never have been stored.
inline const sqlite::FindOpt<Id<TagTag>, std::string> get_id_by_name_opt{get_id_by_name.sql};
inline const sqlite::Exec<std::string> try_add{"INSERT OR IGNORE INTO tag (tag) VALUES (?)"};
}  // namespace tag

namespace job_tag {
// $1 tag, $2 value, $3 job.
inline const sqlite::Exec<Id<TagTag>, std::string, Id<JobTag>> add{
    "INSERT INTO job_tag (tag, value, job) VALUES ($1, $2, $3)"};
inline const sqlite::Exec<Id<TagTag>, std::string, Id<JobTag>> update{
    "UPDATE job_tag SET value = $2 WHERE tag = $1 AND job = $3"};
inline const sqlite::FindOpt<std::string, Id<TagTag>, Id<JobTag>> get_value{
    "SELECT value FROM job_tag WHERE tag = ? AND job = ?"};
inline const sqlite::Exec<Id<JobTag>> remove_by_job{"DELETE FROM job_tag WHERE job = ?"};
}  // namespace job_tag

namespace build_artifact {
inline const sqlite::Find<representation::file, Id<BuildArtifactTag>> get{
    "SELECT filepath, sha256, size FROM build_artifact WHERE id = ?"};
// The artifact at `filepath` in the build with that UUID.
inline const sqlite::FindOpt<std::tuple<Id<BuildArtifactTag>, representation::file>, base::Uuid, std::filesystem::path>
    get_by_build_uuid{
        "SELECT build_artifact.id, build_artifact.filepath, build_artifact.sha256, build_artifact.size "
        "FROM build_artifact INNER JOIN build ON build.id = build_artifact.build "
        "WHERE build.uuid = ? AND build_artifact.filepath = ?"};
inline const sqlite::Collect<std::tuple<Id<BuildArtifactTag>, representation::file>, Id<BuildTag>> get_all_by_build{
    "SELECT id, filepath, sha256, size FROM build_artifact WHERE build = ?"};
// Whether any build has an artifact with this digest.
inline const sqlite::Find<bool, representation::Bytes> exists{"SELECT EXISTS(SELECT 1 FROM build_artifact WHERE sha256 = ?)"};
inline const sqlite::Exec<representation::file, Id<BuildTag>> add{
    "INSERT INTO build_artifact (filepath, sha256, size, build) VALUES (?, ?, ?, ?)"};
inline const sqlite::Exec<Id<BuildTag>> remove_by_build{"DELETE FROM build_artifact WHERE build = ?"};
inline const sqlite::Exec<Id<BuildArtifactTag>> remove{"DELETE FROM build_artifact WHERE id = ?"};
// The digest of every artifact row of the build that no other build's
// artifact row shares; a digest the build holds twice comes twice.
inline const sqlite::Collect<representation::Bytes, Id<BuildTag>> get_orphaned_by_build{
    "SELECT a.sha256 FROM build_artifact a WHERE a.build = ? AND"
    " (SELECT COUNT(*) FROM build_artifact a2 WHERE a2.sha256 = a.sha256 AND a2.build <> a.build) = 0"};
inline const sqlite::Find<std::int64_t> count{"SELECT count(*) FROM build_artifact"};
// Every digest some artifact row holds, once.
inline const sqlite::Collect<representation::Bytes> get_all_digests{"SELECT DISTINCT sha256 FROM build_artifact"};
// Every artifact row with its build's job name and UUID.
inline const sqlite::Collect<std::tuple<std::string, base::Uuid, std::filesystem::path, representation::Bytes, std::int64_t>>
    get_all_with_build{
        "SELECT job.name, b.uuid, a.filepath, a.sha256, a.size FROM build_artifact a, build b, job"
        " WHERE a.build = b.id AND b.job = job.id"};
// The inputs of the visualisations of the build with that UUID, or of every
// build for NULL: "dependencies" for its top-level "opam-switch", "treemap"
// for the top-level artifact named after the main binary's last path segment
// plus ".debug"; with the artifact's digest.
inline const sqlite::Collect<std::tuple<std::string, representation::Bytes>, std::optional<base::Uuid>> get_visualisation_inputs{
    "SELECT CASE a.filepath WHEN 'opam-switch' THEN 'dependencies' ELSE 'treemap' END, a.sha256"
    " FROM build b JOIN build_artifact m ON m.id = b.main_binary JOIN build_artifact a ON a.build = b.id"
    " WHERE (a.filepath = 'opam-switch'"
    "        OR a.filepath = replace(m.filepath, rtrim(m.filepath, replace(m.filepath, '/', '')), '') || '.debug')"
    "   AND ($1 IS NULL OR b.uuid = $1)"};
}  // namespace build_artifact

namespace build {
using row = representation::build;
using id_and_row = std::tuple<Id<BuildTag>, representation::build>;

inline const sqlite::FindOpt<id_and_row, base::Uuid> get_by_uuid{
    "SELECT id, " + representation::build_columns() + " FROM build WHERE uuid = ?"};
// The job name and UUID of every build.
inline const sqlite::Collect<std::tuple<std::string, base::Uuid>> get_all_job_and_uuid{
    "SELECT job.name, b.uuid FROM build b JOIN job ON job.id = b.job"};
// The job name and UUID of every build with an artifact of that digest
// (through idx_build_artifact_sha256), each once.
inline const sqlite::Collect<std::tuple<std::string, base::Uuid>, representation::Bytes> get_job_and_uuid_by_digest{
    "SELECT DISTINCT job.name, b.uuid FROM build_artifact a JOIN build b ON b.id = a.build"
    " JOIN job ON job.id = b.job WHERE a.sha256 = ?"};
// A job's builds, newest start first.
inline const sqlite::Collect<id_and_row, Id<JobTag>> get_all{
    "SELECT id, " + representation::build_columns() + " FROM build WHERE job = ? ORDER BY start_d DESC, start_ps DESC"};
// Failed builds of every job, newest first, with the job's name: $1 offset,
// $2 limit, $3 platform or NULL.
inline const sqlite::Collect<std::tuple<std::string, representation::build>, std::int64_t, std::int64_t, platform_filter>
    get_all_failed{"SELECT job.name, " + representation::build_columns("b.") +
                   " FROM build b INNER JOIN job ON job.id = b.job"
                   " WHERE b.main_binary IS NULL AND ($3 IS NULL OR b.platform = $3)"
                   " ORDER BY start_d DESC, start_ps DESC LIMIT $2 OFFSET $1"};
// The distinct digests of a job's main binaries, newest build first.
inline const sqlite::Collect<representation::Bytes, Id<JobTag>, platform_filter> get_all_artifact_sha{
    "SELECT DISTINCT a.sha256 FROM build_artifact a, build b"
    " WHERE b.job = $1 AND b.main_binary = a.id AND ($2 IS NULL OR b.platform = $2)"
    " ORDER BY b.start_d DESC, b.start_ps DESC"};
inline const sqlite::Collect<representation::build, Id<JobTag>, platform_filter> get_failed_builds{
    "SELECT " + representation::build_columns() +
    " FROM build WHERE job = $1 AND main_binary IS NULL AND ($2 IS NULL OR platform = $2)"
    " ORDER BY start_d DESC, start_ps DESC"};
inline const sqlite::FindOpt<std::tuple<Id<BuildTag>, representation::build, representation::file>, Id<JobTag>, platform_filter>
    get_latest_successful_with_binary{
        "SELECT b.id, " + representation::build_columns("b.") +
        ", a.filepath, a.sha256, a.size FROM build b, build_artifact a"
        " WHERE b.main_binary = a.id AND b.job = $1 AND ($2 IS NULL OR b.platform = $2)"
        " AND b.main_binary IS NOT NULL ORDER BY b.start_d DESC, b.start_ps DESC LIMIT 1"};
// For every job and platform with builds: the latest build with a main
// binary (with its id and that binary's file), or none when every build
// there failed; by job id, then platform. Each is one search of
// idx_build_job_start that stops at the first build with a binary; ties in
// start time go to the lower build id, the order in which the index holds
// them.
inline const sqlite::Collect<std::tuple<Id<JobTag>, std::string,
                                        std::optional<std::tuple<Id<BuildTag>, representation::build, representation::file>>>>
    get_latest_successful_with_binary_by_job_and_platform{
        "SELECT p.job, p.platform, b.id, " + representation::build_columns("b.") +
        ", a.filepath, a.sha256, a.size"
        " FROM (SELECT DISTINCT j.id AS job, bb.platform FROM job j CROSS JOIN build bb ON bb.job = j.id) p"
        " LEFT JOIN build b ON b.id = (SELECT o.id FROM build o"
        " WHERE o.job = p.job AND o.platform = p.platform AND o.main_binary IS NOT NULL"
        " ORDER BY o.start_d DESC, o.start_ps DESC, o.id LIMIT 1)"
        " LEFT JOIN build_artifact a ON a.id = b.main_binary"
        " ORDER BY p.job, p.platform"};
// A job page's entries come from two requests. First the digests of the
// main binaries of the job's builds ($1 job, $2 platform or NULL) in the
// page's order: newest start first, ties to the lower build id (index
// order). The page keeps each digest's first place, which the caller finds
// in one pass: asking the database whether an earlier build has the same
// binary cost a search of every row.
inline const sqlite::Collect<representation::Bytes, Id<JobTag>, platform_filter> get_main_binary_digests{
    "SELECT oa.sha256 FROM build o CROSS JOIN build_artifact oa ON oa.id = o.main_binary"
    " WHERE o.job = $1 AND ($2 IS NULL OR o.platform = $2)"
    " ORDER BY o.start_d DESC, o.start_ps DESC, o.id"};
// Then for each kept digest: every artifact with that content and the start
// of its build. The caller takes the latest build, the lower artifact id on
// equal start, in one pass over them: an ORDER BY here made SQLite open a
// temporary table for every digest.
inline const sqlite::Collect<std::tuple<Id<BuildArtifactTag>, base::Ptime>, representation::Bytes> get_holders{
    "SELECT a.id, b.start_d, b.start_ps FROM build_artifact a CROSS JOIN build b ON b.id = a.build"
    " WHERE a.sha256 = ?"};
// The artifact with its build.
inline const sqlite::Find<std::tuple<representation::build, representation::file>, Id<BuildArtifactTag>> get_artifact_with_build{
    "SELECT " + representation::build_columns("b.") + ", a.filepath, a.sha256, a.size"
    " FROM build_artifact a CROSS JOIN build b ON b.id = a.build WHERE a.id = ?"};
// A feed's entries in one statement: the newest $4 builds ($1 job or NULL,
// $2 platform or NULL, $3 true for builds without a main binary only), each
// with its job's name, its reproducibility as the build page counts it
// (other builds of the same input with the same binary plus the distinct
// other inputs that produced it; the distinct other binaries of the same
// input) and the start and platform of the latest build of the same input
// with another binary. Ties in start time go to the lower build id.
inline const sqlite::Collect<std::tuple<std::string, representation::build, std::int64_t, std::int64_t,
                                        std::optional<std::tuple<base::Ptime, std::string>>>,
                             std::optional<Id<JobTag>>, platform_filter, bool, std::int64_t>
    get_feed{
        "WITH recent AS (SELECT id FROM build"
        " WHERE ($1 IS NULL OR job = $1) AND ($2 IS NULL OR platform = $2) AND (NOT $3 OR main_binary IS NULL)"
        " ORDER BY start_d DESC, start_ps DESC, id LIMIT $4)"
        " SELECT j.name, " + representation::build_columns("b.") + ","
        " (SELECT count(*) FROM build o CROSS JOIN build_artifact oa ON oa.id = o.main_binary"
        " WHERE o.input_id = b.input_id AND o.id <> b.id AND oa.sha256 = a.sha256)"
        " + (SELECT count(DISTINCT o.input_id) FROM build o CROSS JOIN build_artifact oa ON oa.id = o.main_binary"
        " WHERE oa.sha256 = a.sha256 AND o.input_id <> b.input_id),"
        " (SELECT count(DISTINCT oa.sha256) FROM build o CROSS JOIN build_artifact oa ON oa.id = o.main_binary"
        " WHERE o.input_id = b.input_id AND o.id <> b.id AND oa.sha256 <> a.sha256),"
        " d.start_d, d.start_ps, d.platform"
        " FROM recent r CROSS JOIN build b ON b.id = r.id CROSS JOIN job j ON j.id = b.job"
        " LEFT JOIN build_artifact a ON a.id = b.main_binary"
        " LEFT JOIN build d ON d.id = (SELECT o.id FROM build o CROSS JOIN build_artifact oa ON oa.id = o.main_binary"
        " WHERE o.input_id = b.input_id AND o.id <> b.id AND oa.sha256 <> a.sha256"
        " ORDER BY o.start_d DESC, o.start_ps DESC, o.id LIMIT 1)"
        " ORDER BY b.start_d DESC, b.start_ps DESC, b.id"};
// Builds that finished at or before the time ($3 day, $4 picoseconds).
inline const sqlite::Collect<id_and_row, Id<JobTag>, platform_filter, base::Ptime> get_builds_older_than{
    "SELECT id, " + representation::build_columns() +
    " FROM build WHERE job = $1 AND ($2 IS NULL OR platform = $2)"
    " AND (finish_d < $3 OR (finish_d = $3 AND finish_ps <= $4))"
    " ORDER BY start_d DESC, start_ps DESC"};
// All but the newest $3 builds, newest first.
inline const sqlite::Collect<id_and_row, Id<JobTag>, platform_filter, std::int64_t> get_builds_excluding_latest_n{
    "SELECT id, " + representation::build_columns() +
    " FROM build WHERE job = $1 AND ($2 IS NULL OR platform = $2)"
    " ORDER BY start_d DESC, start_ps DESC LIMIT -1 OFFSET $3"};
// The successful build at zero-based position $3, newest first.
inline const sqlite::FindOpt<id_and_row, Id<JobTag>, platform_filter, std::int64_t> get_nth_latest_successful{
    "SELECT id, " + representation::build_columns() +
    " FROM build WHERE job = $1 AND ($2 IS NULL OR platform = $2) AND main_binary IS NOT NULL"
    " ORDER BY start_d DESC, start_ps DESC LIMIT 1 OFFSET $3"};
inline const sqlite::FindOpt<representation::build, Id<JobTag>, platform_filter> get_latest_successful{
    "SELECT " + representation::build_columns("b.") +
    " FROM build b WHERE b.job = $1 AND ($2 IS NULL OR b.platform = $2) AND b.main_binary IS NOT NULL"
    " ORDER BY b.start_d DESC, b.start_ps DESC LIMIT 1"};
// The nearest earlier (later) successful build of the same job and platform
// whose main binary differs from the given build's. The start comparison is
// a row value so that it bounds the search of idx_build_job_start: the
// search begins at the given build rather than at the job's newest (or
// oldest) build.
inline const sqlite::FindOpt<representation::build, Id<BuildTag>> get_previous_successful_different_output{
    "SELECT " + representation::build_columns("b.") +
    " FROM build b0 CROSS JOIN build_artifact a0 CROSS JOIN build b CROSS JOIN build_artifact a"
    " WHERE b0.id = ? AND a0.id = b0.main_binary AND b.job = b0.job AND b.platform = b0.platform"
    " AND b.main_binary IS NOT NULL AND a.id = b.main_binary AND a.sha256 <> a0.sha256"
    " AND (b.start_d, b.start_ps) < (b0.start_d, b0.start_ps)"
    " ORDER BY b.start_d DESC, b.start_ps DESC LIMIT 1"};
inline const sqlite::FindOpt<representation::build, Id<BuildTag>> get_next_successful_different_output{
    "SELECT " + representation::build_columns("b.") +
    " FROM build b0 CROSS JOIN build_artifact a0 CROSS JOIN build b CROSS JOIN build_artifact a"
    " WHERE b0.id = ? AND a0.id = b0.main_binary AND b.job = b0.job AND b.platform = b0.platform"
    " AND b.main_binary IS NOT NULL AND a.id = b.main_binary AND a.sha256 <> a0.sha256"
    " AND (b.start_d, b.start_ps) > (b0.start_d, b0.start_ps)"
    " ORDER BY b.start_d ASC, b.start_ps ASC LIMIT 1"};
// Reproducibility: other builds of the same inputs with the same main binary,
// the digests of differing main binaries from the same inputs, and the inputs
// of other builds that produced the same main binary. A build without input
// id or main binary has none of these.
inline const sqlite::Collect<representation::build, Id<BuildTag>> get_same_input_same_output_builds{
    "SELECT " + representation::build_columns("b.") +
    " FROM build b0, build_artifact a0, build b, build_artifact a"
    " WHERE b0.id = ? AND a0.id = b0.main_binary AND a0.sha256 = a.sha256 AND b.main_binary = a.id"
    " AND b.id <> b0.id AND b0.input_id = b.input_id"
    " ORDER BY b.start_d DESC, b.start_ps DESC"};
inline const sqlite::Collect<representation::Bytes, Id<BuildTag>> get_same_input_different_output_hashes{
    "SELECT DISTINCT a.sha256 FROM build b0, build_artifact a0, build b, build_artifact a"
    " WHERE b0.id = ? AND a0.id = b0.main_binary AND a0.sha256 <> a.sha256 AND b.main_binary = a.id"
    " AND b.id <> b0.id AND b0.input_id = b.input_id"
    " ORDER BY b.start_d DESC, b.start_ps DESC"};
inline const sqlite::Collect<representation::Bytes, Id<BuildTag>> get_different_input_same_output_input_ids{
    "SELECT DISTINCT b.input_id FROM build b0, build_artifact a0, build b, build_artifact a"
    " WHERE b0.id = ? AND a0.id = b0.main_binary AND a0.sha256 = a.sha256 AND b.main_binary = a.id"
    " AND b0.input_id <> b.input_id"};
inline const sqlite::Find<representation::build, representation::Bytes> get_one_by_input_id{
    "SELECT " + representation::build_columns() + " FROM build WHERE input_id = ? ORDER BY start_d DESC, start_ps DESC LIMIT 1"};
inline const sqlite::Collect<std::string, Id<JobTag>> get_platforms_for_job{
    "SELECT DISTINCT platform FROM build WHERE job = ? ORDER BY platform"};
inline const sqlite::Exec<representation::build> add{"INSERT INTO build (" + representation::build_columns() +
                                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"};
// The newest build with an artifact of this digest.
inline const sqlite::Find<representation::build, representation::Bytes> get_by_hash{
    "SELECT " + representation::build_columns("b.") +
    " FROM build_artifact a INNER JOIN build b ON b.id = a.build WHERE a.sha256 = ?"
    " ORDER BY b.start_d DESC, b.start_ps DESC LIMIT 1"};
// As get_by_hash, with the matching artifact (not necessarily the main binary).
inline const sqlite::Find<std::tuple<representation::build, std::optional<representation::file>>, representation::Bytes> get_with_main_binary_by_hash{
    "SELECT " + representation::build_columns("b.") +
    ", a.filepath, a.sha256, a.size FROM build_artifact a INNER JOIN build b ON b.id = a.build"
    " WHERE a.sha256 = ? ORDER BY b.start_d DESC, b.start_ps DESC LIMIT 1"};
inline const sqlite::FindOpt<std::tuple<std::string, representation::build>, representation::Bytes> get_with_jobname_by_hash{
    "SELECT job.name, " + representation::build_columns("b.") +
    " FROM build_artifact a INNER JOIN build b ON b.id = a.build INNER JOIN job ON job.id = b.job"
    " WHERE a.sha256 = ? ORDER BY b.start_d DESC, b.start_ps DESC LIMIT 1"};
// $1 build, $2 artifact.
inline const sqlite::Exec<Id<BuildTag>, Id<BuildArtifactTag>> set_main_binary{
    "UPDATE build SET main_binary = $2 WHERE id = $1"};
inline const sqlite::Exec<Id<BuildTag>> remove{"DELETE FROM build WHERE id = ?"};
// The distinct input ids of all builds.
inline const sqlite::Collect<representation::Bytes> get_input_ids{"SELECT DISTINCT input_id FROM build WHERE input_id IS NOT NULL"};
// The main binary digest, UUID and job name of every build of that input id.
inline const sqlite::Collect<std::tuple<representation::Bytes, base::Uuid, std::string>, representation::Bytes>
    get_main_binary_hashes_by_input_id{
        "SELECT a.sha256, b.uuid, j.name FROM build_artifact a, build b, job j"
        " WHERE b.input_id = ? AND a.id = b.main_binary AND b.job = j.id"};
// Job name, UUID, console and script path of every build.
inline const sqlite::Collect<std::tuple<std::string, base::Uuid, std::filesystem::path, std::filesystem::path>>
    get_console_and_script{"SELECT job.name, b.uuid, b.console, b.script FROM build b, job WHERE job.id = b.job"};
// The UUID of every build with the name of the user who uploaded it.
inline const sqlite::Collect<std::tuple<base::Uuid, std::string>> get_all_uuid_and_username{
    "SELECT b.uuid, user.username FROM build b JOIN user ON user.id = b.user"};
// One row per successful build and artifact ending in ".debug": UUID, job
// name, and the digests of its "opam-switch" and of that debug file.
inline const sqlite::Collect<
    std::tuple<base::Uuid, std::string, std::optional<representation::Bytes>, std::optional<representation::Bytes>>>
    get_successful_with_viz_inputs{
        "SELECT b.uuid, (SELECT name FROM job WHERE id = b.job) AS job_name,"
        " ba_opam_switch.sha256 hash_opam_switch, ba_debug_bin.sha256 hash_debug_bin FROM build AS b"
        " LEFT JOIN build_artifact AS ba_opam_switch"
        " ON ba_opam_switch.build = b.id AND ba_opam_switch.filepath = 'opam-switch'"
        " LEFT JOIN build_artifact AS ba_debug_bin"
        " ON ba_debug_bin.build = b.id AND ba_debug_bin.filepath LIKE '%.debug'"
        " WHERE b.main_binary IS NOT NULL"};
}  // namespace build

namespace user {
inline const sqlite::FindOpt<std::tuple<Id<UserTag>, representation::user_info>, std::string> get_user{
    "SELECT id, username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p, restricted"
    " FROM user WHERE username = ?"};
inline const sqlite::Collect<std::string> get_all{"SELECT username FROM user"};
// Every user with its record, in the order of get_all.
inline const sqlite::Collect<std::tuple<Id<UserTag>, representation::user_info>> get_all_with_info{
    "SELECT id, username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p, restricted FROM user"};
inline const sqlite::Exec<representation::user_info> add{
    "INSERT INTO user (username, password_hash, password_salt, scrypt_n, scrypt_r, scrypt_p, restricted)"
    " VALUES (?, ?, ?, ?, ?, ?, ?)"};
inline const sqlite::Exec<std::string> remove_user{"DELETE FROM user WHERE username = ?"};
// Replaces every stored field of the user named by the record.
inline const sqlite::Exec<representation::user_info> update_user{
    "UPDATE user SET password_hash = $2, password_salt = $3, scrypt_n = $4, scrypt_r = $5, scrypt_p = $6,"
    " restricted = $7 WHERE username = $1"};
}  // namespace user

namespace access_list {
// Fails when the user has no entry for the job: callers treat that as a refusal.
inline const sqlite::Find<Id<AccessListTag>, Id<UserTag>, Id<JobTag>> get{
    "SELECT id FROM access_list WHERE user = ? AND job = ?"};
// As get, with a missing entry as no row.
inline const sqlite::FindOpt<Id<AccessListTag>, Id<UserTag>, Id<JobTag>> get_opt{get.sql};
inline const sqlite::Exec<Id<UserTag>, Id<JobTag>> add{"INSERT INTO access_list (user, job) VALUES (?, ?)"};
inline const sqlite::Exec<Id<UserTag>, Id<JobTag>> remove{"DELETE FROM access_list WHERE user = ? AND job = ?"};
inline const sqlite::Exec<Id<JobTag>> remove_by_job{"DELETE FROM access_list WHERE job = ?"};
// The names of the jobs the user may upload to, by name.
inline const sqlite::Collect<std::string, Id<UserTag>> get_job_names_by_user{
    "SELECT j.name FROM access_list a JOIN job j ON j.id = a.job WHERE a.user = ? ORDER BY j.name"};
inline const sqlite::Exec<std::string> remove_all_by_username{
    "DELETE FROM access_list WHERE access_list.id IN ( SELECT access_list.id FROM access_list"
    " INNER JOIN user ON access_list.user = user.id WHERE user.username = ? )"};
}  // namespace access_list

}  // namespace vardek_db
