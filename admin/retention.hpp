#pragma once
// vardek-db job-remove and vacuum: removing builds with their files.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/vardek_db.hpp"
#include "model/error.hpp"
#include "platform/base/ptime.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace admin {

// Removes the job with every build, tag and access-list row in one
// transaction. An unknown job is only logged.
model::Result<> job_remove(const std::string& datadir, const std::string& job_name);

// The three retention rules of vacuum.
struct OlderThan {
  base::Ptime cutoff;  // builds that finished at or before it go
};
struct ExceptLatest {
  std::int64_t n;  // the n newest builds stay
};
struct ExceptLatestSuccessful {
  std::int64_t n;  // the (n+1)-th newest successful build and what is newer stay
};
using Retention = std::variant<OlderThan, ExceptLatest, ExceptLatestSuccessful>;

// The builds a rule selects for one job, newest start first, and the reason
// logged when it selects none.
struct Selection {
  std::vector<vardek_db::build::id_and_row> builds;
  std::string reason;
};
// A build that started after the kept successful one stays under
// ExceptLatestSuccessful even when it finished first.
model::Result<Selection> select_builds(const Retention& rule, representation::Id<representation::JobTag> job,
                                       const std::optional<std::string>& platform, sqlite::Connection& db);

struct VacuumArgs {
  Retention rule;
  std::optional<std::string> platform;  // none: every platform
  std::vector<std::string> jobs;        // none: every job
};
// Each selected build is removed in a transaction of its own; the first
// failure stops the run and what was removed before stays removed.
model::Result<> vacuum(const std::string& datadir, const VacuumArgs& args);

// The command-line values of vacuum, checked while the line is parsed: an
// RFC 3339 date-time in UTC, and a positive decimal integer.
std::expected<base::Ptime, std::string> parse_cutoff(const std::string& text);
std::expected<std::int64_t, std::string> parse_latest_n(const std::string& text);

}  // namespace admin
