/*
 * Rewrites each stored artifact path between an absolute path under the data directory and a path
 * relative to it. rewrite_paths reads every row first, then updates the rows one by one through a
 * relocating function. Migrate strips the prefix and rejects paths that don't carry it; rollback
 * joins the data directory back on.
 */
#include "bin/migrations/m20210531.hpp"

#include <fmt/format.h>

namespace m20210531 {

namespace {

using grej::Result;

const sqlite::Collect<std::tuple<std::int64_t, std::string>> get_all{"SELECT id, localpath FROM build_artifact"};
const sqlite::Exec<std::int64_t, std::string> set_localpath{"UPDATE build_artifact SET localpath = $2 WHERE id = $1"};

// The data directory followed by one path separator, however many it was
// given with.
std::string datadir_prefix(const std::string& datadir) {
  std::string prefix = datadir;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.back() != '/') prefix += '/';
  return prefix;
}

// Applies `relocate` to the stored path of every artifact.
template <typename F>
Result<> rewrite_paths(sqlite::Connection& conn, F&& relocate) {
  // All rows are loaded before any update, so the updates don't disturb the read. The first
  // failing row returns its error from the step.
  auto rows = VK_TRY(conn.collect(get_all));
  grej::Progress progress("Artifact paths rewritten", rows.size());
  return grej::list_iter_result(
      [&](const std::tuple<std::int64_t, std::string>& row) -> Result<> {
        const auto& [id, localpath] = row;
        std::string changed = VK_TRY(relocate(localpath));
        VK_TRY(conn.exec(set_localpath, id, changed));
        progress.step();
        return {};
      },
      rows);
}

Result<> migrate(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 3));
  const std::string prefix = datadir.empty() ? std::string{} : datadir_prefix(datadir);
  VK_TRY(rewrite_paths(conn, [&](const std::string& localpath) -> Result<std::string> {
    // With datadir "/srv/vk", the prefix is "/srv/vk/", so "/srv/vk/builds/a" becomes "builds/a".
    // "/srv/vk/" alone, "/other/a", or any path with an empty datadir fails.
    if (prefix.empty() || !localpath.starts_with(prefix) || localpath.size() == prefix.size())
      return model::message("couldn't remove datadir prefix from " + localpath);
    // The prefix test is on text: "<datadir>/../x" has the prefix too.
    const std::string relative = localpath.substr(prefix.size());
    VK_TRY(grej::inside_datadir(datadir, relative, "artifact path " + localpath));
    return relative;
  }));
  // The version moves to 4 only after every row has been rewritten.
  return grej::set_version(conn, 4);
}

Result<> rollback(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, 4));
  VK_TRY(rewrite_paths(
      conn, [&](const std::string& localpath) -> Result<std::string> { return grej::in_datadir(datadir, localpath); }));
  return grej::set_version(conn, 3);
}

}  // namespace

const grej::Migration& migration() {
  static const grej::Migration m{4, 3, "2021-05-31", "remove datadir prefix from build_artifact.localpath",
                                 "add datadir prefix to build_artifact.localpath", migrate, rollback};
  return m;
}

}  // namespace m20210531
