// The steps that move files, killed at any moment: the database and the
// files still agree, and a step that did not commit runs again.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>

#include "migrations/catalogue.hpp"
#include "migrations/run.hpp"
#include "tests/migrations/schema.hpp"
#include "tests/migrations/v0_fixture.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using dbtest::value;

// The files the database names that are not there, by its version: console
// and script files from 14 on; artifacts at their own paths up to 17, in the
// store from 18 on.
std::vector<std::string> named_but_missing(const std::string& datadir) {
  auto conn = value(sqlite::Connection::open(vardek_db::database_path(datadir), false));
  const std::int64_t version = value(conn->find(vardek_db::get_version));
  std::vector<std::string> named;
  if (version >= 14) named = schema_text::rows(*conn, "SELECT console FROM build UNION ALL SELECT script FROM build");
  if (version <= 17) {
    for (const std::string& path : schema_text::rows(*conn, "SELECT localpath FROM build_artifact"))
      named.push_back(path);
  } else {
    for (const std::string& hex : schema_text::rows(*conn, "SELECT DISTINCT lower(hex(sha256)) FROM build_artifact"))
      named.push_back("_artifacts/" + hex.substr(0, 2) + "/" + hex);
  }
  std::vector<std::string> missing;
  for (const std::string& path : named)
    if (!fs::exists(fs::path(datadir) / path)) missing.push_back(path);
  return missing;
}

std::int64_t version_of(const std::string& datadir) {
  return value(value(sqlite::Connection::open(vardek_db::database_path(datadir), false))->find(vardek_db::get_version));
}

// Forward in this process, every step as its command runs it, until the
// data directory is at `version`.
void forward_to(const std::string& datadir, std::int64_t version) {
  for (const migrations::Migration* m : migrations::catalogue::migrations()) {
    if (m->old_version < version_of(datadir) || m->new_version > version) continue;
    auto done = migrations::run_action(migrations::forward_step(*m, {"1=debian-12"}), datadir);
    if (!done) throw std::runtime_error(m->identifier + ": " + model::error_text(done.error().error));
  }
  if (version_of(datadir) != version) throw std::runtime_error(fmt::format("did not reach version {}", version));
}

// A copy of a data directory to run a step on. The steps never write into a
// file in place (they write new files and rename them), except the
// database, so every other file is a hard link to the original.
void copy_tree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  fs::remove(vardek_db::database_path(to));
  fs::copy_file(vardek_db::database_path(from), vardek_db::database_path(to));
}

std::size_t occurrences(const std::string& text, const std::string& of) {
  std::size_t n = 0;
  for (std::size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + of.size())) ++n;
  return n;
}

// The three steps that remove files, each on two thousand builds and killed
// (SIGKILL) at moments spread over its run and over its removals (the
// debug log names each file as it goes): after every kill the database, at
// whichever version the kill left it, names only files that exist, and a
// step that did not commit runs again to its end.
TEST(KilledMigrations, LeaveEveryFileTheDatabaseNamesAndRunAgain) {
  harness::TempDir work;
  const std::string start = work / "start";
  fs::create_directories(start);
  // One artifact a build: the backward store step runs cp once per artifact.
  auto builds = v0_fixture::many(2000);
  for (auto& b : builds) b.artifacts.resize(1);
  v0_fixture::write(start, builds);
  struct Case {
    std::string command;
    std::int64_t from, to;
  };
  const std::vector<Case> cases = {
      {"rollback-2021-07-12c", 14, 13}, {"migrate-2023-09-14", 17, 18}, {"rollback-2023-09-14", 18, 17}};
  std::mt19937 rng(20261214);
  const std::string trial = work / "trial";
  const std::string removing = "removing " + trial + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    forward_to(start, c.from);
    auto run_step = [&](const harness::RunOptions& options) {
      return harness::run(
          {harness::binary("vardek-migrations"), c.command, "--verbosity", "debug", "--datadir", trial}, options);
    };
    copy_tree(start, trial);
    const auto began = std::chrono::steady_clock::now();
    const auto whole = run_step({});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto duration = std::chrono::steady_clock::now() - began;
    const std::size_t removals = occurrences(whole.out, removing);
    ASSERT_GT(removals, 1000u) << whole.out.substr(0, 2000);
    EXPECT_EQ(named_but_missing(trial), std::vector<std::string>{});

    // A moment in each half of the run, and three among the removals.
    std::vector<harness::RunOptions> kills;
    for (double at : {0.3, 0.7})
      kills.push_back({.kill_after = std::chrono::duration_cast<std::chrono::microseconds>(
                           duration * (at + std::uniform_real_distribution<double>(-0.15, 0.15)(rng)))});
    for (std::size_t k = 0; k < 3; ++k)
      kills.push_back({.kill_at_output = {{removing, std::uniform_int_distribution<std::size_t>(
                                                         1 + k * removals / 3, (k + 1) * removals / 3)(rng)}}});
    for (const harness::RunOptions& kill : kills) {
      SCOPED_TRACE(kill.kill_after ? fmt::format("killed after {} us", kill.kill_after->count())
                                   : fmt::format("killed at removal {}", kill.kill_at_output->occurrence));
      copy_tree(start, trial);
      const auto killed = run_step(kill);
      ASSERT_TRUE(killed.status == 0 || killed.status == 128 + SIGKILL) << killed.err;
      EXPECT_EQ(named_but_missing(trial), std::vector<std::string>{});
      if (version_of(trial) == c.from) {
        const auto again = run_step({});
        ASSERT_EQ(again.status, 0) << again.err;
      }
      EXPECT_EQ(version_of(trial), c.to);
      EXPECT_EQ(named_but_missing(trial), std::vector<std::string>{});
    }
  }
}

}  // namespace
