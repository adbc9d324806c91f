// The data behind bench/pages, and the time SQLite alone takes for the
// model operations of each measured page.
//
//   bench-pages generate DATADIR USER   1,000 jobs on 3 platforms, the job
//                                       "busy" with 5,000 builds and the job
//                                       "steady" with 1,000 builds of one
//                                       binary, stored with add_build as USER;
//                                       prints the UUID of a build of "busy"
//                                       in the middle
//   bench-pages time DATADIR UUID       best time of the index, "busy",
//                                       "steady" and that build's model
//                                       operations
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/timing.hpp"
#include "model/pages.hpp"
#include "model/error.hpp"
#include "model/solo5_memo.hpp"
#include "model/store.hpp"
#include "model/users.hpp"
#include "model/read.hpp"

namespace {

constexpr int jobs = 1000;
constexpr int busy_builds = 5000;
// A job that reproduces: every build has the same input and binary.
constexpr int steady_builds = 1000;
constexpr const char* platforms[] = {"debian-12", "freebsd-14", "ubuntu-24"};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench-pages: {}\n", what);
  std::exit(1);
}

template <typename T>
T must(model::Result<T> r) {
  if (!r) die(model::describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A switch export with one root package, so that the job gets a section
// and a synopsis; every fifth job is a unikernel.
std::string switch_export(int n) {
  const std::string root = n % 5 ? fmt::format("pkg-{}", n) : fmt::format("mirage-unikernel-{}", n);
  return fmt::format(
      "opam-version: \"2.0\"\nroots: [\"{0}.1.0\"]\ninstalled: [\"{0}.1.0\"]\n"
      "package \"{0}\" {{\n  opam-version: \"2.0\"\n  version: \"1.0\"\n  synopsis: \"Package number {1}\"\n}}\n",
      root, n);
}

// `n` picks the opam switch, `packages` the system packages: together with
// the environment they make the build's input.
vardek::exec build_of(std::string job, std::string platform, base::Ptime finish, std::string binary, int n,
                      int packages = 0) {
  base::Ptime start = finish;
  start.ps = 0;
  return vardek::exec{
      .job = {.name = job, .platform = std::move(platform), .script = "#!/bin/sh\nmake\n"},
      .uuid = base::uuid_v4(),
      .console = {{2'000'000'000, "done"}, {0, "start"}},
      .start = start,
      .finish = finish,
      .result = vardek::Exited{0},
      .data = {{"bin/" + job + ".hvt", std::move(binary)},
               {"opam-switch", switch_export(n)},
               {"build-environment", "PATH=/usr/bin:/bin\n"},
               {"system-packages", fmt::format("gmp-6.3.{}\n", packages)}},
  };
}

int generate(const std::string& datadir, const std::string& username) {
  auto db = sqlite::Connection::open(datadir + "/vardek.sqlite3", false);
  if (!db) die(sqlite::describe(db.error()));
  auto& c = **db;
  const auto user = must(model::user(username, c));
  if (!user) die("no user " + username);
  const std::string configdir = datadir + "/no-hooks";
  const base::Ptime now = base::now();
  for (int j = 0; j < jobs; ++j)
    for (const char* platform : platforms) {
      base::Ptime finish = now;
      finish.day -= j % 20;
      must(model::add_build(datadir, configdir, user->first,
                            build_of(fmt::format("job{:04}", j), platform, finish,
                                     fmt::format("binary of job {} on {}", j, platform), j),
                            c));
    }
  std::string middle;
  for (int b = 0; b < busy_builds; ++b) {
    base::Ptime finish = now;
    finish.day -= busy_builds - b;
    // Ten builds per input, two per binary: reproductions on the build page.
    auto e = build_of("busy", "debian-12", finish, fmt::format("busy binary {}", b / 2), 0, b / 10);
    if (b == busy_builds / 2) middle = base::to_string(e.uuid);
    must(model::add_build(datadir, configdir, user->first, e, c));
  }
  for (int b = 0; b < steady_builds; ++b) {
    base::Ptime finish = now;
    finish.day -= steady_builds - b;
    must(model::add_build(datadir, configdir, user->first, build_of("steady", "debian-12", finish, "steady binary", 1), c));
  }
  fmt::print("{}\n", middle);
  return 0;
}

int time_pages(const std::string& datadir, const std::string& uuid_text) {
  auto db = sqlite::Connection::open(datadir + "/vardek.sqlite3", false);
  if (!db) die(sqlite::describe(db.error()));
  auto& c = **db;
  const auto uuid = base::parse_uuid(uuid_text);
  if (!uuid) die("bad uuid " + uuid_text);
  const base::Ptime threshold = model::expiry_threshold(base::now(), 30, model::Expiry::Filter);
  // The notes memo lives as long as the server: the best run reads none.
  model::Solo5Memo solo5;
  const double index = bench::best_seconds(5, [&] { must(model::index_jobs(datadir, threshold, solo5, c)); });
  const double job = bench::best_seconds(5, [&] { must(model::job_page("busy", std::nullopt, model::JobBuilds::WithMainBinary, c)); });
  const double steady = bench::best_seconds(5, [&] { must(model::job_page("steady", std::nullopt, model::JobBuilds::WithMainBinary, c)); });
  const double build = bench::best_seconds(5, [&] { must(model::build_page("busy", *uuid, c)); });
  fmt::print("index {:.6f}\njob {:.6f}\nsteady {:.6f}\nbuild {:.6f}\n", index, job, steady, build);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], argv[3]);
  if (mode == "time" && argc == 4) return time_pages(argv[2], argv[3]);
  fmt::print(stderr, "usage: bench-pages generate DATADIR USER | bench-pages time DATADIR UUID\n");
  return 124;
}
