// Version 12: builds that stored a Debian package's debug symbols
// (*.deb.debug) in place of the package get it as bin/*.deb.
#include "migrations/steps/steps.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace migrations::steps::m20210707b {

namespace {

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

// A package's file under its new name: linked there before the commit, so
// that the name the database then gives it exists; the old name goes after
// the commit.
struct Move {
  std::string from;
  std::string to;
};

// Gives `from`'s file the name `to` as well, replacing what is there in one
// rename (the package the fixup removes, when it lay there).
Result<> link_over(const Move& move) {
  logging::info(log_source(), "renaming {} to {}", move.from, move.to);
  const std::string temporary = move.to + ".tmp";
  VK_TRY(checked(files::make_directories(std::filesystem::path(move.to).parent_path().string())));
  VK_TRY(checked(files::remove_if_exists(temporary)));
  if (::link(move.from.c_str(), temporary.c_str()) != 0)
    return model::message(fmt::format("rename {} to {}: {}", move.from, move.to, std::strerror(errno)));
  return rename_or_discard(temporary, move.to);
}

// The rows of one package: the main binary it replaces goes (unless it is
// the package itself), the package becomes the main binary under its new
// paths. Files are not touched here.
Result<Move> repair_rows(const std::string& datadir, sqlite::Connection& conn, const DebugPackage& row,
                         Removals& removals) {
  const auto& [id, build, localpath, filepath] = row;
  const std::string moved = new_path(localpath);
  Move move{VK_TRY(inside_datadir(datadir, localpath, artifact_owner(id, build))),
            VK_TRY(inside_datadir(datadir, moved, artifact_owner(id, build)))};
  if (::access(move.from.c_str(), F_OK) != 0)
    return model::message(fmt::format("rename {} to {}: {}", move.from, move.to, std::strerror(errno)));
  if (auto main = VK_TRY(conn.find_opt(main_binary_of, build)); main && *main != id) {
    auto path = VK_TRY(conn.find(localpath_of, *main));
    logging::info(log_source(), "deleting {}", path);
    VK_TRY(remove_artifact(datadir, conn, {*main, path, build}, removals));
  }
  VK_TRY(conn.exec(vardek_db::build::set_main_binary, build, id));
  VK_TRY(conn.exec(set_artifact_paths, id, moved, new_path(filepath)));
  removals.push_back(move.from);
  return move;
}

// Every row first, then the files: a refusal (a path outside the data
// directory, a missing file) leaves every file as it was.
Result<Removals> repair(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, version));
  auto packages = VK_TRY(conn.collect(debug_packages));
  Removals removals;
  std::vector<Move> moves;
  for (const DebugPackage& row : packages) moves.push_back(VK_TRY(repair_rows(datadir, conn, row, removals)));
  // A package moved onto the file it replaces keeps that name.
  std::erase_if(removals, [&](const std::string& path) {
    return std::any_of(moves.begin(), moves.end(), [&](const Move& m) { return m.to == path; });
  });
  NewFiles created;
  for (const Move& move : moves) {
    created.before_creating(move.to);
    if (auto linked = link_over(move); !linked) {
      created.discard();
      return std::unexpected(linked.error());
    }
  }
  VK_TRY(sync_datadir(datadir));
  return removals;
}

}  // namespace

const Fixup& fixup() {
  static const Fixup f{
      "fixup-2021-07-07b",
      "Move *.deb.debug to bin/*.deb and remove the earlier bin/*.deb. Adjust main_binary of build.", version,
      repair};
  return f;
}

}  // namespace migrations::steps::m20210707b
