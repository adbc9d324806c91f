#include "bin/migrations/m20210707b.hpp"

#include <filesystem>

namespace m20210707b {

namespace {

using grej::Result;
using vardek_db::BuildArtifactTag;
using vardek_db::BuildTag;
using vardek_db::Id;

constexpr std::int64_t version = 12;

// id, build, localpath, filepath
using DebugPackage = std::tuple<Id<BuildArtifactTag>, Id<BuildTag>, std::string, std::string>;
const sqlite::Collect<DebugPackage> debug_packages{
    "SELECT id, build, localpath, filepath FROM build_artifact WHERE filepath LIKE '%.deb.debug'"};
// The row type is not optional: a build with a .deb.debug artifact but no
// main binary stops the fixup with the decoding error, which names the
// query and the NULL it found.
const sqlite::FindOpt<Id<BuildArtifactTag>, Id<BuildTag>> main_binary_of{"SELECT main_binary FROM build WHERE id = ?"};
const sqlite::Find<std::string, Id<BuildArtifactTag>> localpath_of{"SELECT localpath FROM build_artifact WHERE id = ?"};

// "x/output/tool.deb.debug" becomes "x/output/bin/tool.deb"; a path of one
// segment lies in "./".
std::string new_path(const std::string& path) {
  const std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  return (dir / "bin" / p.stem()).string();
}

Result<> repair(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(grej::check_version(conn, version));
  auto packages = VK_TRY(conn.collect(debug_packages));
  return grej::list_iter_result(
      [&](const DebugPackage& row) -> Result<> {
        const auto& [id, build, localpath, filepath] = row;
        if (auto main = VK_TRY(conn.find_opt(main_binary_of, build))) {
          auto path = VK_TRY(conn.find(localpath_of, *main));
          logging::info(grej::log_source(), "deleting {}", path);
          VK_TRY(grej::remove_artifact(datadir, conn, {*main, path}));
        }
        VK_TRY(conn.exec(vardek_db::build::set_main_binary, build, id));
        const std::string moved = new_path(localpath);
        VK_TRY(conn.exec(grej::set_artifact_paths, id, moved, new_path(filepath)));
        const std::string from = grej::in_datadir(datadir, localpath), to = grej::in_datadir(datadir, moved);
        logging::info(grej::log_source(), "renaming {} to {}", from, to);
        return grej::checked(files::rename(from, to));
      },
      packages);
}

}  // namespace

const grej::Fixup& fixup() {
  static const grej::Fixup f{
      "fixup-2021-07-07b",
      "Move *.deb.debug to bin/*.deb and remove the earlier bin/*.deb. Adjust main_binary of build.", version,
      repair};
  return f;
}

}  // namespace m20210707b
