#pragma once
// What 2021-06-29 and 2021-06-30 share: tags of a job, inferred from the
// files of its latest successful build in the layout of versions 8 to 10
// (the old result kind, artifacts at their localpath).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "migrations/framework.hpp"
#include "records/vardek.hpp"

namespace migrations::job_tags {

using Files = std::vector<vardek::output_file>;

// Calls f with every job that has a successful build, that build's id and
// the contents of its artifacts in the order of their rows; logs progress
// as `what`. A file that cannot be read stops the walk naming the build.
Result<> for_each_latest(const std::string& datadir, sqlite::Connection& conn, const std::string& what,
                               const std::function<Result<>(std::int64_t job, std::int64_t build,
                                                                  const Files& files)>& f);

// INSERT INTO tag, then its id.
Result<std::int64_t> add_tag(sqlite::Connection& conn, const std::string& tag);
// The id of an existing tag.
Result<std::int64_t> tag_id(sqlite::Connection& conn, const std::string& tag);
Result<> add_job_tag(sqlite::Connection& conn, std::int64_t tag, const std::string& value, std::int64_t job);

}  // namespace migrations::job_tags
