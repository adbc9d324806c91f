// How long each migration step takes on a large database of the first
// schema, forward from version 0 to the newest and back, next to what
// SQLite alone takes to rewrite the same database (VACUUM INTO) and what
// `cp -a` takes to copy its data directory.
//
//   bench-migrations [BUILDS] [PLATFORM]   BUILDS defaults to 50,000; every
//                                          build ends up attributed to the
//                                          account `nologin`, whose builds
//                                          get PLATFORM (debian-12)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bench/timing.hpp"
#include "migrations/catalogue.hpp"
#include "migrations/run.hpp"
#include "platform/process/process.hpp"
#include "tests/migrations/v0_fixture.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench-migrations: {}\n", what);
  std::exit(1);
}

double seconds_of(const auto& f) { return bench::best_seconds(1, f); }

void run(const migrations::Action& action, const std::string& datadir, const std::string& what) {
  auto done = migrations::run_action(action, datadir);
  if (!done) die(what + ": " + model::error_text(done.error().error));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t builds = argc > 1 ? std::stoul(argv[1]) : 50'000;
  const std::string platform = argc > 2 ? argv[2] : "debian-12";
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / fmt::format("bench-migrations-{}", ::getpid());
  const std::string datadir = (root / "data").string();
  fs::create_directories(datadir);

  double write = seconds_of([&] { v0_fixture::write(datadir, v0_fixture::many(builds)); });
  fmt::print("{} builds of the first schema written in {:.2f} s\n", builds, write);
  double vacuum = seconds_of([&] {
    auto r = process::run({"sqlite3", datadir + "/vardek.sqlite3", "VACUUM INTO '" + (root / "copy.sqlite3").string() + "'"});
    if (!r || !std::holds_alternative<process::Exited>(r->status)) die("sqlite3 VACUUM INTO failed (is sqlite3 installed?)");
  });
  double copy = seconds_of([&] {
    auto r = process::run({"cp", "-a", datadir, (root / "copy").string()});
    if (!r || !std::holds_alternative<process::Exited>(r->status)) die("cp -a failed");
  });
  // The steps that move files sync the file system before they commit:
  // start them with nothing else waiting to be written.
  ::sync();
  fmt::print("baselines: SQLite alone rewrites the database (VACUUM INTO) in {:.3f} s; cp -a copies the data "
             "directory in {:.3f} s\n\n",
             vacuum, copy);
  fmt::print("{:<34} {:>9} {:>9}   {:>9} {:>9}\n", "step", "forward s", "x VACUUM", "back s", "x VACUUM");

  auto steps = migrations::catalogue::migrations();
  std::vector<double> forward;
  for (const migrations::Migration* m : steps)
    forward.push_back(seconds_of([&] { run(migrations::forward_step(*m, {"1=" + platform}), datadir, "migrate-" + m->identifier); }));
  std::vector<double> backward(steps.size());
  for (std::size_t i = steps.size(); i-- > 0;)
    backward[i] = seconds_of([&] { run(steps[i]->rollback, datadir, "rollback-" + steps[i]->identifier); });
  double total_forward = 0, total_backward = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const migrations::Migration& m = *steps[i];
    fmt::print("{:<34} {:>9.3f} {:>9.1f}   {:>9.3f} {:>9.1f}\n",
               fmt::format("{} ({} -> {})", m.identifier, m.old_version, m.new_version), forward[i],
               forward[i] / vacuum, backward[i], backward[i] / vacuum);
    total_forward += forward[i];
    total_backward += backward[i];
  }
  fmt::print("{:<34} {:>9.3f} {:>9.1f}   {:>9.3f} {:>9.1f}\n", "all steps", total_forward, total_forward / vacuum,
             total_backward, total_backward / vacuum);
  fs::remove_all(root);
  return 0;
}
