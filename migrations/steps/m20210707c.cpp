// Version 12: unikernel images (bin/*.hvt, bin/*.xen) that were stored with
// their debug symbols are stripped; the unstripped image stays beside them
// as an artifact *.debug.
#include "migrations/steps/steps.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "platform/base/sha256.hpp"
#include "platform/process/process.hpp"

namespace migrations::steps::m20210707c {

namespace {

using vardek_db::BuildArtifactTag;
using vardek_db::BuildTag;
using vardek_db::Id;

constexpr std::int64_t version = 12;

using MainBinary = std::tuple<Id<BuildTag>, Id<BuildArtifactTag>, std::string, std::string>;
const sqlite::Collect<MainBinary> main_binaries{
    "SELECT b.id, b.main_binary, a.filepath, a.localpath FROM build b, build_artifact a WHERE b.main_binary = a.id "
    "AND b.main_binary IS NOT NULL"};
const sqlite::Collect<Id<BuildArtifactTag>, Id<BuildTag>> debug_artifacts{
    "SELECT id FROM build_artifact WHERE build = ? AND filepath LIKE '%.debug'"};
const sqlite::Exec<std::string, std::string, representation::Bytes, std::int64_t, Id<BuildTag>> add_artifact{
    "INSERT INTO build_artifact (filepath, localpath, sha256, size, build) VALUES (?, ?, ?, ?, ?)"};

// The unstripped image goes one directory up: "x/output/bin/k.hvt" keeps
// its symbols as "x/output/k.hvt.debug", and "bin/k.hvt" as "./k.hvt.debug".
std::string debug_path(const std::string& path) {
  const std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path().parent_path();
  if (dir.empty()) dir = ".";
  return (dir / (p.filename().string() + ".debug")).string();
}

// Runs cp or strip; anything but exit status 0 stops the fixup with the
// command line and what became of it.
Result<> run_tool(const std::vector<std::string>& argv) {
  auto outcome = process::run(argv);
  if (!outcome) return model::message(outcome.error());
  if (const auto* e = std::get_if<process::Exited>(&outcome->status); e && e->code == 0) return {};
  return model::message(fmt::format("{} failed: {}", fmt::join(argv, " "), process::describe(outcome->status)));
}

std::string owner(const MainBinary& row) { return artifact_owner(std::get<1>(row), std::get<0>(row)); }

Result<> strip(const std::string& datadir, sqlite::Connection& conn, const MainBinary& row) {
  const auto& [build, main, filepath, localpath] = row;
  const auto extension = std::filesystem::path(filepath).extension();
  if (extension != ".hvt" && extension != ".xen") return {};
  if (!VK_TRY(conn.collect(debug_artifacts, build)).empty()) return {};
  logging::info(log_source(), "artifact (not stripped) {}", localpath);

  const std::string image = VK_TRY(inside_datadir(datadir, localpath, owner(row)));
  const std::string debug_localpath = debug_path(localpath);
  VK_TRY(run_tool({"cp", image, in_datadir(datadir, debug_localpath)}));
  VK_TRY(run_tool({"strip", image}));
  const std::string stripped = VK_TRY(checked(files::read_all(image)));

  // The old row now describes the unstripped copy, with its digest and size.
  VK_TRY(conn.exec(set_artifact_paths, main, debug_localpath, debug_path(filepath)));
  VK_TRY(conn.exec(add_artifact, filepath, localpath, base::sha256(stripped),
                   static_cast<std::int64_t>(stripped.size()), build));
  auto added = VK_TRY(conn.find(representation::last_insert_rowid<BuildArtifactTag>));
  VK_TRY(conn.exec(vardek_db::build::set_main_binary, build, added));
  return {};
}

Result<> repair(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, version));
  auto binaries = VK_TRY(conn.collect(main_binaries));
  // Every path is checked before the first copy or strip.
  for (const MainBinary& row : binaries) VK_TRY(inside_datadir(datadir, std::get<3>(row), owner(row)));
  return list_iter_result([&](const MainBinary& row) { return strip(datadir, conn, row); }, binaries);
}

}  // namespace

const Fixup& fixup() {
  static const Fixup f{
      "fixup-2021-07-07c",
      "Strip bin/*.{hvt,xen} if no *.{hvt,xen} exists. Adjust build_artifact table and main_binary of build.",
      version, repair};
  return f;
}

}  // namespace migrations::steps::m20210707c
