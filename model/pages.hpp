#pragma once
// What the pages show, each read on one connection: the sequences of model
// operations behind the index, a job page, a build page and the comparison of
// two builds. The views render these structures; the handlers only fetch them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/representation.hpp"
#include "model/error.hpp"
#include "model/read.hpp"
#include "model/solo5_memo.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"
#include "platform/solo5/solo5.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace model {

// The Solo5 notes of a main binary.
using Solo5Info = std::pair<solo5::Manifest, solo5::Abi>;

// The index.
namespace index_page {
// The latest successful build on one platform and its main binary.
struct PlatformBuild {
  std::string platform;
  representation::build build;
  representation::file main_binary;
};
// A job's latest build with a main binary that carries Solo5 notes.
struct Latest {
  representation::build build;
  solo5::Manifest manifest;
  solo5::Abi abi;
};
struct JobEntry {
  std::string name;
  std::optional<std::string> synopsis;
  std::vector<PlatformBuild> platform_builds;
  std::optional<Latest> latest;
};
// Ordered by section name.
using JobsBySection = std::map<std::string, std::vector<JobEntry>>;
}  // namespace index_page

// Whether the index hides jobs whose builds are all older than the expiry.
enum class Expiry { Filter, ShowAll };

// The index lists jobs whose latest build on a platform finished after this
// point: `expired_jobs` days before `now` when filtering, the epoch when not
// filtering, when `expired_jobs` is 0 ("infinite") or when the subtraction
// leaves the time range.
base::Ptime expiry_threshold(base::Ptime now, std::int64_t expired_jobs, Expiry expiry);

// The jobs with a latest successful build per platform that finished after
// `threshold`, by section; with the Solo5 notes of each job's latest binary.
// Two statements whatever the number of jobs: the jobs, then the latest
// build with a main binary of every job and platform.
Result<index_page::JobsBySection> index_jobs(const std::filesystem::path& datadir, base::Ptime threshold,
                                             Solo5Memo& solo5, sqlite::Connection& db);

// When the index computed at some moment stops being true as time passes:
// the first moment the threshold of `expired_jobs` days reaches the finish of
// a build it lists. None when nothing listed ever expires.
std::optional<base::Ptime> index_expires(const index_page::JobsBySection& sections, std::int64_t expired_jobs,
                                         Expiry expiry);

// Which builds a job page lists.
enum class JobBuilds { WithMainBinary, WithFailed };

struct JobPage {
  std::optional<std::string> readme;
  std::vector<JobBuild> builds;
};
Result<JobPage> job_page(std::string_view job_name, const std::optional<std::string>& platform, JobBuilds which,
                         sqlite::Connection& db);

// A job's JSON list in pages, newest first: at most `limit` entries after
// the first entry whose build is `before` (from the top without one), and
// the build to continue before when more remain. None when `before` names
// no entry of the list.
struct JobBuildsSlice {
  std::vector<JobBuild> builds;
  std::optional<base::Uuid> next_before;
};
std::optional<JobBuildsSlice> slice_job_builds(std::vector<JobBuild> builds, const std::optional<base::Uuid>& before,
                                               std::size_t limit);

// The Atom feeds: the newest builds of every job, of one job, or the failed
// builds.
namespace feed {
inline constexpr std::int64_t max_entries = 50;
// The end of a failed build's console that an entry shows.
inline constexpr std::uintmax_t console_tail_bytes = 2048;
struct Scope {
  std::optional<std::string> job;       // none: every job (NotFound for an unknown one)
  std::optional<std::string> platform;  // none: every platform
  bool failed_only = false;             // builds without a main binary only
};
struct Entry {
  std::string job_name;
  representation::build build;
  std::int64_t reproduced_by = 0;   // as the build page counts them
  std::int64_t other_binaries = 0;  // distinct other binaries of the same input
  // The latest build of the same input with another binary: start, platform.
  std::optional<std::tuple<base::Ptime, std::string>> latest_other;
  // For a build without a main binary: the texts of its console's last
  // lines (at most console_tail_bytes of the file), oldest first.
  std::vector<std::string> console_tail;
};
}  // namespace feed
// Newest first; consoles that cannot be read are logged and left out.
Result<std::vector<feed::Entry>> feed_entries(const std::filesystem::path& datadir, const feed::Scope& scope,
                                              sqlite::Connection& db);

// What the build page shows besides the build itself.
struct BuildPage {
  std::string job_name;
  representation::build build;
  std::vector<representation::file> artifacts;
  std::optional<representation::file> main_binary;
  std::optional<Solo5Info> solo5;
  // The server signs statements and holds this build's: the page links it.
  bool statement = false;
  std::vector<representation::build> same_input_same_output;
  std::vector<representation::build> different_input_same_output;
  std::vector<representation::build> same_input_different_output;
  std::optional<representation::build> latest;
  std::optional<representation::build> next;
  std::optional<representation::build> previous;
};
// Everything but the Solo5 notes, which are read from the store afterwards.
Result<BuildPage> build_page(std::string_view job_name, const base::Uuid& uuid, sqlite::Connection& db);

// What the comparison of two builds reads from the database and the store.
struct ComparisonInputs {
  representation::build left, right;
  // The input descriptions; none when the build did not upload one.
  std::optional<std::string> switch_left, env_left, pkgs_left;
  std::optional<std::string> switch_right, env_right, pkgs_right;
  std::optional<std::int64_t> size_left, size_right;  // of the main binaries
  std::optional<std::string> sha256_left, sha256_right;  // of the main binaries, raw
  std::string job_left, job_right;
};
Result<ComparisonInputs> comparison_inputs(const std::filesystem::path& datadir, const base::Uuid& left,
                                           const base::Uuid& right, sqlite::Connection& db);

// The artifacts of two builds that a diffoscope report compares: their main
// binaries, or their artifacts stored under `path`. NotFound when a build or
// one of the two artifacts does not exist.
Result<std::pair<representation::file, representation::file>> compared_artifacts(
    const base::Uuid& left, const base::Uuid& right, const std::optional<std::string>& path, sqlite::Connection& db);

}  // namespace model
