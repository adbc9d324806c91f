// 3 -> 4: artifact paths relative to the data directory.
#include "migrations/steps/steps.hpp"

#include <fmt/format.h>

namespace migrations::steps::m20210531 {

namespace {


const sqlite::Collect<std::tuple<std::int64_t, std::string>> get_all{"SELECT id, localpath FROM build_artifact"};
const sqlite::Exec<std::int64_t, std::string> set_localpath{"UPDATE build_artifact SET localpath = $2 WHERE id = $1"};

// The data directory followed by one path separator, however many it was
// given with.
std::string datadir_prefix(const std::string& datadir) {
  std::string prefix = datadir;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // Example: "/data//" is trimmed to "/data" and becomes "/data/". A lone "/" stays "/" because
  // the loop always keeps one character.
  if (prefix.back() != '/') prefix += '/';
  return prefix;
}

// Applies `relocate` to the stored path of every artifact.
template <typename F>
Result<> rewrite_paths(sqlite::Connection& conn, F&& relocate) {
  auto rows = VK_TRY(conn.collect(get_all));
  // Advances once per rewritten artifact, out of the number of rows collected.
  Progress progress("Artifact paths rewritten", rows.size());
  return list_iter_result(
      [&](const std::tuple<std::int64_t, std::string>& row) -> Result<> {
        const auto& [id, localpath] = row;
        // A failing relocate stops at that row. Rows before it have already been updated.
        std::string changed = VK_TRY(relocate(localpath));
        VK_TRY(conn.exec(set_localpath, id, changed));
        progress.step();
        return {};
      },
      rows);
}

Result<> migrate(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 3));
  // An empty datadir gives an empty prefix, which the check below turns into an error on the first
  // artifact. With no artifacts at all, the version still moves to 4.
  const std::string prefix = datadir.empty() ? std::string{} : datadir_prefix(datadir);
  VK_TRY(rewrite_paths(conn, [&](const std::string& localpath) -> Result<std::string> {
    // Example: with prefix "/data/", the path "/data/job/u/bin/x" becomes "job/u/bin/x". Both
    // "/data/" itself and "/other/x" are rejected.
    if (prefix.empty() || !localpath.starts_with(prefix) || localpath.size() == prefix.size())
      return model::message("couldn't remove datadir prefix from " + localpath);
    // The prefix test is on text: "<datadir>/../x" has the prefix too.
    const std::string relative = localpath.substr(prefix.size());
    VK_TRY(inside_datadir(datadir, relative, "artifact path " + localpath));
    return relative;
  }));
  return set_version(conn, 4);
}

Result<> rollback(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 4));
  VK_TRY(rewrite_paths(
      conn, [&](const std::string& localpath) -> Result<std::string> { return in_datadir(datadir, localpath); }));
  return set_version(conn, 3);
}

}  // namespace

const Migration& migration() {
  static const Migration m{4, 3, "2021-05-31", "remove datadir prefix from build_artifact.localpath",
                                 "add datadir prefix to build_artifact.localpath", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210531
