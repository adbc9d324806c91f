/*
 * Checks the vardek_db statements against a test database: build listings by platform, rank and
 * finish time, the paged failure list, neighbour and reproducibility lookups, lookups by digest,
 * artifacts, access lists, unique constraints, the job listing with its section and synopsis tags,
 * and the query plans SQLite picks for the indexed statements. GoogleTest builds a new fixture
 * object for every test. The fixtures derived from dbtest::Database insert their jobs and builds
 * from member initialisers, in declaration order, before the test body runs. Results go through
 * value(...) and are compared by build uuid through the uuid_of and uuids_of overloads, which keep
 * row order.
 */
#include "db/vardek_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/fixture.hpp"

namespace {

namespace build = vardek_db::build;
using dbtest::Added;
using dbtest::at;
using dbtest::digest;
using dbtest::value;
using representation::Bytes;
using representation::Id;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using JobId = Id<representation::JobTag>;
using BuildId = Id<representation::BuildTag>;
using Uuids = std::vector<base::Uuid>;

// Ids cannot stand in for one another, nor can a bare integer for an id.
template <typename Req, typename... As>
concept runs_with = requires(sqlite::Connection& c, const Req& r, const As&... a) { c.find(r, a...); };
// runs_with is true only when the find call is well-formed, so each negated assertion breaks the
// build if a mismatched argument type ever starts being accepted.
static_assert(runs_with<decltype(vardek_db::job::get), JobId>);
static_assert(!runs_with<decltype(vardek_db::job::get), BuildId>);
static_assert(!runs_with<decltype(vardek_db::job::get), std::int64_t>);
// access_list::get is called below as (user, job); this checks that the swapped order, job first,
// does not compile.
static_assert(!runs_with<decltype(vardek_db::access_list::get), JobId, Id<representation::UserTag>>);

// Keeps the statement's row order, so comparing against a Uuids literal checks the order as well
// as the members.
Uuids uuids_of(const std::vector<representation::build>& builds) {
  Uuids out;
  for (const auto& b : builds) out.push_back(b.uuid);
  return out;
}
// The same flattening for rows returned with their id; the id half of each pair is dropped.
Uuids uuids_of(const std::vector<build::id_and_row>& builds) {
  Uuids out;
  for (const auto& [id, b] : builds) out.push_back(b.uuid);
  return out;
}
// An empty result stays empty, so a case can expect std::nullopt directly.
std::optional<base::Uuid> uuid_of(const std::optional<representation::build>& b) {
  return b ? std::optional(b->uuid) : std::nullopt;
}
// Element 1 of id_and_row is the build row, as in the structured binding above.
std::optional<base::Uuid> uuid_of(const std::optional<build::id_and_row>& b) {
  return b ? std::optional(std::get<1>(*b).uuid) : std::nullopt;
}

// Every test on this fixture starts with one job named "hello"; tests that need more jobs add
// them, and AllFailedPagesThroughEveryJob relies on this name when it checks job names.
class Catalogue : public dbtest::Database {
 protected:
  JobId job = add_job("hello");
};

// A job with five builds a day apart, oldest first: ok, failed, ok, ok,
// failed, and a newer successful build on another platform.
class FiveBuilds : public Catalogue {
 protected:
  // The builds given no main_binary are the failed ones, b[1] and b[4]; none sets .platform, yet
  // the tests find all five under linux_, so the default platform is that string.
  std::vector<Added> b = {
      add_build({.job = job, .start = at(10, 0), .main_binary = digest('a')}),
      add_build({.job = job, .start = at(11, 0)}),
      add_build({.job = job, .start = at(12, 0), .main_binary = digest('b')}),
      add_build({.job = job, .start = at(13, 0), .main_binary = digest('a')}),
      add_build({.job = job, .start = at(14, 0)}),
  };
  // The newest successful build overall, on a second platform with its own digest, so unfiltered
  // queries see it first and linux_-filtered ones never see it.
  Added other = add_build({.job = job, .start = at(15, 0), .main_binary = digest('c'), .platform = "freebsd-14"});
};

TEST_F(FiveBuilds, NthLatestSuccessfulCountsFromTheNewest) {
  const std::string linux_ = "debian-12";
  struct Case {
    vardek_db::platform_filter platform;
    std::int64_t n;
    std::optional<base::Uuid> expected;
  };
  // Successful builds newest first are b[3], b[2], b[0] on linux_, and other, b[3], b[2], b[0] on
  // any platform; n indexes that list from 0, so n=1 on linux_ gives b[2], and any n past its end
  // (3 on linux_, 4 on any) gives nothing.
  const std::vector<Case> cases = {
      {linux_, 0, b[3].uuid},       {linux_, 1, b[2].uuid},       {linux_, 2, b[0].uuid},
      {linux_, 3, std::nullopt},    {linux_, 10, std::nullopt},   {std::nullopt, 0, other.uuid},
      {std::nullopt, 1, b[3].uuid}, {std::nullopt, 3, b[0].uuid}, {std::nullopt, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty filter prints as "any" and matches every platform.
    SCOPED_TRACE(testing::Message() << c.platform.value_or("any") << " n=" << c.n);
    EXPECT_EQ(uuid_of(value(db.find_opt(build::get_nth_latest_successful, job, c.platform, c.n))), c.expected);
  }
  // get_latest_successful must agree with the n=0 case under both a set filter and an empty one.
  for (const auto& platform : {vardek_db::platform_filter{linux_}, vardek_db::platform_filter{}})
    EXPECT_EQ(uuid_of(value(db.find_opt(build::get_latest_successful, job, platform))),
              uuid_of(value(db.find_opt(build::get_nth_latest_successful, job, platform, 0))));
}

TEST_F(FiveBuilds, ExcludingLatestNSkipsTheNewest) {
  const vardek_db::platform_filter linux_ = "debian-12";
  // The newest n builds, failed ones included, are dropped from the newest-first listing: n=2
  // drops b[4] and b[3], leaving b[2], b[1], b[0]; n at or above the five builds leaves nothing.
  const std::vector<std::pair<std::int64_t, Uuids>> cases = {
      {0, {b[4].uuid, b[3].uuid, b[2].uuid, b[1].uuid, b[0].uuid}},
      {2, {b[2].uuid, b[1].uuid, b[0].uuid}},
      {5, {}},
      {7, {}},
  };
  for (const auto& [n, expected] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(uuids_of(value(db.collect(build::get_builds_excluding_latest_n, job, linux_, n))), expected);
  }
  // Without a filter there are six builds with other the newest, so dropping five leaves only
  // b[0].
  EXPECT_EQ(uuids_of(value(db.collect(build::get_builds_excluding_latest_n, job, std::nullopt, 5))),
            Uuids{b[0].uuid});
}

TEST_F(FiveBuilds, LatestSuccessfulWithBinaryCarriesTheMainBinary) {
  // The tuple holds the build id, the build row and the main binary's file; b[3] is the newest
  // successful build on this platform.
  const auto found = value(db.find_opt(build::get_latest_successful_with_binary, job, "debian-12")).value();
  EXPECT_EQ(std::get<0>(found), b[3].id);
  EXPECT_EQ(std::get<1>(found).main_binary, b[3].main_binary);
  EXPECT_EQ(std::get<2>(found), (representation::file{"bin/unikernel.hvt", digest('a'), 1024}));
  // A platform with no builds gives an empty optional rather than an error.
  EXPECT_FALSE(value(db.find_opt(build::get_latest_successful_with_binary, job, "openbsd")));
}

TEST_F(FiveBuilds, FailedBuildsAndPlatformsOfAJob) {
  // Only builds without a main binary count, newest first; the second platform's one build
  // succeeded, so filtering by it finds none.
  EXPECT_EQ(uuids_of(value(db.collect(build::get_failed_builds, job, std::nullopt))), (Uuids{b[4].uuid, b[1].uuid}));
  EXPECT_THAT(value(db.collect(build::get_failed_builds, job, "freebsd-14")), IsEmpty());
  // Each platform appears once although five builds share the first.
  EXPECT_THAT(value(db.collect(build::get_platforms_for_job, job)), ElementsAre("debian-12", "freebsd-14"));
  // Distinct main-binary digests, by the newest build that has them.
  auto shas = value(db.collect(build::get_all_artifact_sha, job, "debian-12"));
  // The order of the filtered digests is not pinned down, so they are sorted first; digest('a')
  // belongs to both b[0] and b[3] but is listed once.
  std::sort(shas.begin(), shas.end(), [](const Bytes& x, const Bytes& y) { return x.data < y.data; });
  EXPECT_EQ(shas, (std::vector<Bytes>{digest('a'), digest('b')}));
  // Unfiltered, the first digest is that of other, the newest build.
  EXPECT_EQ(value(db.collect(build::get_all_artifact_sha, job, std::nullopt)).front(), Bytes{digest('c')});
}

// Finish times at and around a bound, compared to the picosecond.
TEST_F(Catalogue, OlderThanIncludesTheBoundItself) {
  // Compared as day, then picosecond: {99, last picosecond} and {50, 7000} fall before the bound
  // despite their picosecond parts, {100, 5000} equals it and is included, and {100, 5001} and
  // {101, 0} fall after it.
  const base::Ptime bound{100, 5'000};
  struct Case {
    base::Ptime finish;
    bool included;
  };
  const std::vector<Case> cases = {
      {{99, base::ps_per_day - 1}, true}, {{100, 4'999}, true},  {{100, 5'000}, true},
      {{100, 5'001}, false},              {{101, 0}, false},     {{50, 7'000}, true},
  };
  std::vector<std::pair<base::Ptime, base::Uuid>> expected;  // by start, newest first
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Starts come from the case index, and they, not the finish times, fix the expected order once
    // sorted below.
    const base::Ptime start = at(static_cast<std::int64_t>(i), 0);
    auto added = add_build({.job = job, .start = start, .finish = cases[i].finish});
    if (cases[i].included) expected.emplace_back(start, added.uuid);
  }
  // A second-platform build finishing long before the bound: only the unfiltered query counts it,
  // hence the extra one in the size check.
  add_build({.job = job, .start = at(20, 0), .platform = "freebsd-14", .finish = base::Ptime{1, 0}});
  // Newest start first, the order the statement returns.
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  Uuids want;
  for (const auto& [start, uuid] : expected) want.push_back(uuid);

  EXPECT_EQ(uuids_of(value(db.collect(build::get_builds_older_than, job, "debian-12", bound))), want);
  EXPECT_EQ(value(db.collect(build::get_builds_older_than, job, std::nullopt, bound)).size(), want.size() + 1);
}

TEST_F(Catalogue, AllFailedPagesThroughEveryJob) {
  const JobId other_job = add_job("world");
  Uuids failed;  // newest first
  // i runs from 30 down to 1: even i go to job, odd i to other_job, multiples of 3 succeed and the
  // other 20 fail; of those, 5, 10, 20 and 25 are on freebsd-14 (15 and 30 succeed), the 4 counted
  // below.
  for (int i = 30; i >= 1; --i) {
    const JobId j = i % 2 == 0 ? job : other_job;
    if (i % 3 == 0) {
      add_build({.job = j, .start = at(i, 0), .main_binary = digest('a')});
      continue;
    }
    const std::string platform = i % 5 == 0 ? "freebsd-14" : "debian-12";
    // Pushed in loop order, i descending, which the statement's newest-first order must match.
    failed.push_back(add_build({.job = j, .start = at(i, 0), .platform = platform}).uuid);
  }
  ASSERT_EQ(failed.size(), 20u);

  // The arguments are start, count and platform: skipping 10 of the 20 failures and taking 10
  // returns failed[10] to failed[19]; start 20 below is past the end and returns nothing.
  const auto page = value(db.collect(build::get_all_failed, std::int64_t{10}, std::int64_t{10}, std::nullopt));
  Uuids got;
  for (const auto& [name, b] : page) {
    got.push_back(b.uuid);
    // Each row pairs the job's name with the build, so the name must follow job_id across both
    // jobs.
    EXPECT_EQ(name, b.job_id == job ? "hello" : "world");
  }
  EXPECT_EQ(got, Uuids(failed.begin() + 10, failed.end()));
  EXPECT_EQ(value(db.collect(build::get_all_failed, std::int64_t{0}, std::int64_t{100}, "freebsd-14")).size(), 4u);
  EXPECT_THAT(value(db.collect(build::get_all_failed, std::int64_t{20}, std::int64_t{10}, std::nullopt)), IsEmpty());
}

TEST_F(Catalogue, NeighboursWithDifferentOutputSkipSameDigestAndOtherPlatforms) {
  // Oldest first on one platform: X, Y, failed, Y, X; another platform
  // interleaved with its own digest.
  const std::vector<Added> b = {
      add_build({.job = job, .start = at(1, 0), .main_binary = digest('x')}),
      add_build({.job = job, .start = at(2, 0), .main_binary = digest('y')}),
      add_build({.job = job, .start = at(3, 0)}),
      add_build({.job = job, .start = at(4, 0), .main_binary = digest('y')}),
      add_build({.job = job, .start = at(5, 0), .main_binary = digest('x')}),
  };
  // The other platform's builds carry digest('z'), which differs from every first-platform build,
  // so a case that found them as neighbours would fail.
  for (int day : {2, 3, 4}) add_build({.job = job, .start = at(day, 600), .main_binary = digest('z'), .platform = "arm64"});
  // A build of another job with its own digest and the same start arguments as b[2]; it must not
  // count as a neighbour either.
  add_build({.job = add_job("other"), .start = at(3, 0), .main_binary = digest('w')});

  struct Case {
    std::size_t of;
    std::optional<base::Uuid> previous;
    std::optional<base::Uuid> next;
  };
  // For b[1] (y) the previous differing build is b[0] (x), and the next skips b[2], failed, and
  // b[3], also y, to reach b[4] (x); for b[3] the previous skips b[2] and b[1] to reach b[0]; b[0]
  // has nothing before it and b[4] nothing after.
  const std::vector<Case> cases = {
      {0, std::nullopt, b[1].uuid}, {1, b[0].uuid, b[4].uuid}, {3, b[0].uuid, b[4].uuid}, {4, b[3].uuid, std::nullopt},
      {2, std::nullopt, std::nullopt},  // a failed build has no main binary to differ from
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.of);
    EXPECT_EQ(uuid_of(value(db.find_opt(build::get_previous_successful_different_output, b[c.of].id))), c.previous);
    EXPECT_EQ(uuid_of(value(db.find_opt(build::get_next_successful_different_output, b[c.of].id))), c.next);
  }
}

TEST_F(Catalogue, ReproducibilityComparesInputsAndOutputs) {
  // Input i: two builds with binary x, one with y; input j: binary x; one
  // build with binary x and no input id; a failed build of input i.
  const std::vector<Added> b = {
      add_build({.job = job, .start = at(1, 0), .main_binary = digest('x'), .input_id = digest('i')}),
      add_build({.job = job, .start = at(2, 0), .main_binary = digest('x'), .input_id = digest('i')}),
      add_build({.job = job, .start = at(3, 0), .main_binary = digest('y'), .input_id = digest('i')}),
      add_build({.job = job, .start = at(4, 0), .main_binary = digest('x'), .input_id = digest('j')}),
      add_build({.job = job, .start = at(5, 0), .main_binary = digest('x')}),
      add_build({.job = job, .start = at(6, 0), .input_id = digest('i')}),
      add_build({.job = job, .start = at(7, 0), .main_binary = digest('y'), .input_id = digest('i')}),
  };
  struct Case {
    std::size_t of;
    Uuids same_output;
    std::vector<Bytes> other_outputs;
    std::vector<Bytes> other_inputs;
  };
  // For b[0] (x, input i): b[1] shares both; input i also gave y, listed once though b[2] and b[6]
  // both have it; output x also came from input j (b[3]), while b[4] with x has no input id and is
  // left out. For b[3] (x, j) the reverse holds: x also came from i, listed once. b[5] shares
  // input i but, having no main binary, appears in no list.
  const std::vector<Case> cases = {
      {0, {b[1].uuid}, {digest('y')}, {digest('j')}},
      {2, {b[6].uuid}, {digest('x')}, {}},
      {3, {}, {}, {digest('i')}},
      {4, {}, {}, {}},  // no input id: nothing compares equal or unequal to it
      {5, {}, {}, {}},  // no main binary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.of);
    const BuildId id = b[c.of].id;
    EXPECT_EQ(uuids_of(value(db.collect(build::get_same_input_same_output_builds, id))), c.same_output);
    // Other outputs and other inputs are compared as ordered vectors of digests.
    EXPECT_EQ(value(db.collect(build::get_same_input_different_output_hashes, id)), c.other_outputs);
    EXPECT_EQ(value(db.collect(build::get_different_input_same_output_input_ids, id)), c.other_inputs);
  }
}

TEST_F(Catalogue, LookupsByDigestTakeTheNewestBuild) {
  add_build({.job = job, .start = at(1, 0), .main_binary = digest('x'), .input_id = digest('i')});
  const auto new_build =
      add_build({.job = add_job("world"), .start = at(2, 0), .main_binary = digest('y'), .input_id = digest('i')});
  // The newer build also has an artifact with the older main binary's contents.
  const representation::file copy{"share/copy.bin", digest('x'), 7};
  // Two builds now hold digest('x'): the older as its main binary, the newer as a plain artifact.
  value(db.exec(vardek_db::build_artifact::add, copy, new_build.id));

  // Lookups by digest pick the newest holder, here the newer build through its extra artifact, not
  // the build whose main binary has that digest.
  EXPECT_EQ(value(db.find(build::get_by_hash, digest('x'))).uuid, new_build.uuid);
  const auto [with_file, f] = value(db.find(build::get_with_main_binary_by_hash, digest('x')));
  EXPECT_EQ(with_file.uuid, new_build.uuid);
  EXPECT_EQ(f, copy);  // the matching artifact, not the main binary
  const auto named = value(db.find_opt(build::get_with_jobname_by_hash, digest('x'))).value();
  EXPECT_EQ(std::get<0>(named), "world");
  // Both builds share input id i; the newer one is returned.
  EXPECT_EQ(value(db.find(build::get_one_by_input_id, digest('i'))).uuid, new_build.uuid);
  EXPECT_EQ(value(db.find(build::get_by_hash, digest('y'))).uuid, new_build.uuid);

  EXPECT_FALSE(value(db.find_opt(build::get_with_jobname_by_hash, digest('q'))));
  // find reports an absent row as an error with the message "no row", while find_opt above returns
  // an empty optional.
  for (auto r : {db.find(build::get_by_hash, digest('q')), db.find(build::get_one_by_input_id, digest('q'))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no row");
  }
  EXPECT_FALSE(db.find(build::get_with_main_binary_by_hash, digest('q')));
  EXPECT_TRUE(value(db.find(vardek_db::build_artifact::exists, digest('x'))));
  EXPECT_FALSE(value(db.find(vardek_db::build_artifact::exists, digest('q'))));
}

TEST_F(Catalogue, ArtifactsOfABuild) {
  const auto b = add_build({.job = job, .start = at(1, 0), .main_binary = digest('x')});
  const representation::file readme{"README.md", digest('r'), 12};
  value(db.exec(vardek_db::build_artifact::add, readme, b.id));
  // The uuid round-tripped through its text form; the lookup below takes a base::Uuid, not the
  // build id.
  const auto upper = base::parse_uuid(base::to_string(b.uuid)).value();

  // Matched by build uuid and file path, it returns the artifact's id with its file; that id then
  // fetches the same file again.
  const auto found = value(db.find_opt(vardek_db::build_artifact::get_by_build_uuid, upper, "README.md")).value();
  EXPECT_EQ(std::get<1>(found), readme);
  EXPECT_EQ(value(db.find(vardek_db::build_artifact::get, std::get<0>(found))), readme);
  EXPECT_FALSE(value(db.find_opt(vardek_db::build_artifact::get_by_build_uuid, upper, "missing")));
  // Two artifacts: the README and the main binary's file.
  EXPECT_EQ(value(db.collect(vardek_db::build_artifact::get_all_by_build, b.id)).size(), 2u);
}

TEST_F(Catalogue, AccessListGetFailsWithoutARow) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const JobId other = add_job("world");
  // The user comes first and the job second; with no access_list row yet, find fails with "no row"
  // rather than giving an empty value.
  auto refused = db.find(vardek_db::access_list::get, alice, job);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no row");

  value(db.exec(vardek_db::access_list::add, alice, job));
  value(db.exec(vardek_db::access_list::add, alice, other));
  value(db.exec(vardek_db::access_list::add, bob, job));
  EXPECT_TRUE(db.find(vardek_db::access_list::get, alice, job));

  // Removal goes by user name and covers each of that user's jobs, leaving bob's row.
  value(db.exec(vardek_db::access_list::remove_all_by_username, "alice"));
  EXPECT_FALSE(db.find(vardek_db::access_list::get, alice, job));
  EXPECT_FALSE(db.find(vardek_db::access_list::get, alice, other));
  EXPECT_TRUE(db.find(vardek_db::access_list::get, bob, job));
}

TEST_F(Catalogue, UniqueConstraintsRefuseDuplicates) {
  const auto b = add_build({.job = job, .start = at(1, 0), .main_binary = digest('x')});
  // try_add ignores a name already present, so calling it twice leaves one tag, whose id the
  // lambda returns.
  const auto tag = [&] {
    value(db.exec(vardek_db::tag::try_add, "section"));
    value(db.exec(vardek_db::tag::try_add, "section"));  // a no-op the second time
    return value(db.find(vardek_db::tag::get_id_by_name, "section"));
  }();
  // The stored row of b, reinserted below so that it collides on its uuid.
  const auto dup = value(db.find_opt(build::get_by_uuid, b.uuid)).value();

  using Insert = std::function<sqlite::Result<void>()>;
  // Each insert must fail the next time it runs: job_tag and access_list run once just below, and
  // the other three repeat rows that already exist, namely a user named "builder", b's main-binary
  // path, and b itself.
  const std::vector<std::pair<std::string, Insert>> inserts = {
      {"job_tag", [&] { return db.exec(vardek_db::job_tag::add, tag, "net", job); }},
      {"access_list", [&] { return db.exec(vardek_db::access_list::add, builder, job); }},
      {"user",
       [&] { return db.exec(vardek_db::user::add, representation::user_info{"builder", representation::Scrypt{}, false}); }},
      {"build_artifact",
       [&] {
         // The path is that of b's main binary while the digest differs, so the clash cannot come
         // from the digest.
         return db.exec(vardek_db::build_artifact::add, representation::file{"bin/unikernel.hvt", digest('y'), 1}, b.id);
       }},
      {"build", [&] { return db.exec(build::add, std::get<1>(dup)); }},
  };
  value(inserts[0].second());
  value(inserts[1].second());
  for (const auto& [table, insert] : inserts) {
    SCOPED_TRACE(table);
    auto r = insert();
    ASSERT_FALSE(r);
    // SQLITE_CONSTRAINT_UNIQUE is the extended code; SQLite's message names the table before the
    // column, which HasSubstr relies on.
    EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_THAT(r.error().message, HasSubstr("UNIQUE constraint failed: " + table));
  }
  // A duplicate add fails, but update replaces the value stored for the same tag and job.
  value(db.exec(vardek_db::job_tag::update, tag, "web", job));
  EXPECT_EQ(value(db.find_opt(vardek_db::job_tag::get_value, tag, job)), "web");
}

// The listing of all jobs with the statement that required both tag names.
class SectionSynopsis : public Catalogue {
 protected:
  using Row = std::tuple<JobId, std::string, std::optional<std::string>, std::optional<std::string>>;
  // Cross-joins each job with the tag rows named section and synopsis; if either name has no tag
  // row, WHERE matches nothing and the result is empty whatever job_tag holds. SQLite sorts NULL
  // first in ascending order, so jobs without a section lead.
  const sqlite::Collect<Row> needs_both_tags{
      "SELECT j.id, j.name, section.value, synopsis.value FROM job j, tag section_tag, tag synopsis_tag "
      "LEFT JOIN job_tag section ON section.job = j.id AND section.tag = section_tag.id "
      "LEFT JOIN job_tag synopsis ON synopsis.job = j.id AND synopsis.tag = synopsis_tag.id "
      "WHERE section_tag.tag = 'section' AND synopsis_tag.tag = 'synopsis' ORDER BY section.value, j.name ASC"};

  // Added out of name order, so the listings' name order has to come from sorting, not from
  // insertion.
  JobId zeta = add_job("zeta");
  JobId alpha = add_job("alpha");
  JobId mid = add_job("mid");

  // Creates the tag on first use, then attaches the text to the job; a second value for the same
  // tag and job would break the unique constraint.
  void set(const std::string& tag_name, JobId j, const std::string& text) {
    value(db.exec(vardek_db::tag::try_add, tag_name));
    value(db.exec(vardek_db::job_tag::add, value(db.find(vardek_db::tag::get_id_by_name, tag_name)), text, j));
  }
  std::vector<Row> listing() { return value(db.collect(vardek_db::job::get_all_with_section_synopsis)); }
};

TEST_F(SectionSynopsis, JobsAreListedWithoutAnyTags) {
  // With no tag rows at all, every job still appears, both values null, ordered by name.
  EXPECT_EQ(listing(), (std::vector<Row>{{alpha, "alpha", std::nullopt, std::nullopt},
                                         {job, "hello", std::nullopt, std::nullopt},
                                         {mid, "mid", std::nullopt, std::nullopt},
                                         {zeta, "zeta", std::nullopt, std::nullopt}}));
}

TEST_F(SectionSynopsis, AMissingSynopsisTagLeavesSynopsesNull) {
  set("section", zeta, "net");
  set("section", mid, "db");
  set("readme", alpha, "# alpha");
  // No synopsis tag row exists, so the old statement returns nothing even though sections were
  // set; both listings ignore the readme tag.
  EXPECT_THAT(value(db.collect(needs_both_tags)), IsEmpty());
  // Null sections sort first, then "db" before "net".
  EXPECT_EQ(listing(), (std::vector<Row>{{alpha, "alpha", std::nullopt, std::nullopt},
                                         {job, "hello", std::nullopt, std::nullopt},
                                         {mid, "mid", "db", std::nullopt},
                                         {zeta, "zeta", "net", std::nullopt}}));
}

TEST_F(SectionSynopsis, WithBothTagsTheResultIsThatOfTheJoinOverBoth) {
  set("synopsis", alpha, "first letter");
  set("section", zeta, "net");
  set("section", mid, "db");
  set("synopsis", zeta, "last letter");
  set("section", job, "db");
  // Both tag names now exist, so the old statement lists every job; the new listing must equal it
  // row for row, including hello before mid within section db.
  const auto expected = value(db.collect(needs_both_tags));
  EXPECT_EQ(expected, (std::vector<Row>{{alpha, "alpha", std::nullopt, "first letter"},
                                        {job, "hello", "db", std::nullopt},
                                        {mid, "mid", "db", std::nullopt},
                                        {zeta, "zeta", "net", "last letter"}}));
  EXPECT_EQ(listing(), expected);
}

// The listings and lookups the indexes exist for must search them.
TEST_F(Catalogue, IndexedRequestsSearchAnIndex) {
  struct Case {
    const std::string* sql;
    std::string index;  // a regular expression over index names
  };
  const std::string job_start = "idx_build_job_start";
  const std::string sha256 = "idx_build_artifact_sha256";
  // Each statement must have a SEARCH step through the named index and no step that reads a whole
  // table.
  const std::vector<Case> cases = {
      {&build::get_all.sql, job_start},
      {&build::get_builds_excluding_latest_n.sql, job_start},
      {&build::get_builds_older_than.sql, job_start},
      {&build::get_nth_latest_successful.sql, job_start},
      {&build::get_latest_successful.sql, job_start},
      {&build::get_previous_successful_different_output.sql, job_start},
      {&build::get_next_successful_different_output.sql, job_start},
      {&build::get_failed_builds.sql, "idx_build_failed"},
      {&build::get_all_failed.sql, "(idx_build_failed|idx_build_main_binary)"},
      {&build::get_one_by_input_id.sql, "idx_build_input_id"},
      {&build::get_same_input_same_output_builds.sql, "idx_build_input_id"},
      {&build::get_different_input_same_output_input_ids.sql, "idx_build_main_binary"},
      {&build::get_by_hash.sql, sha256},
      {&build::get_with_main_binary_by_hash.sql, sha256},
      {&build::get_with_jobname_by_hash.sql, sha256},
      {&vardek_db::build_artifact::exists.sql, sha256},
      {&vardek_db::build_artifact::get_all_by_build.sql, "idx_build_artifact_build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.sql);
    sqlite3_stmt* stmt = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + *c.sql;
    // EXPLAIN QUERY PLAN yields one row per plan step; column 3 holds the step's text, such as
    // "SEARCH b USING INDEX ...".
    ASSERT_EQ(sqlite3_prepare_v2(db.handle(), explain.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    std::vector<std::string> steps;
    while (sqlite3_step(stmt) == SQLITE_ROW)
      steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
    // The space after the index name stops a longer index name that merely starts with it from
    // matching.
    EXPECT_THAT(steps, ::testing::Contains(::testing::ContainsRegex("^SEARCH .*INDEX " + c.index + " ")))
        << ::testing::PrintToString(steps);
    // MatchesRegex needs the whole step to match, so only a bare "SCAN name" fails here; a scan
    // through an index or covering index passes.
    EXPECT_THAT(steps, ::testing::Not(::testing::Contains(::testing::MatchesRegex("SCAN [a-z0-9_]+"))))
        << ::testing::PrintToString(steps);
  }
}

}  // namespace

namespace {

// EXPLAIN QUERY PLAN's steps for the statement.
std::vector<std::string> plan(sqlite::Connection& db, const std::string& sql) {
  // The same plan reading as in the test above, but a statement that fails to prepare throws with
  // SQLite's error message, which GoogleTest reports as a failure of the running test.
  sqlite3_stmt* stmt = nullptr;
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(db.handle(), explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.handle()));
  std::vector<std::string> steps;
  while (sqlite3_step(stmt) == SQLITE_ROW) steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  sqlite3_finalize(stmt);
  return steps;
}

// The statements of the index, the job page and the build page's
// neighbours read the build and artifact tables only through index or
// primary-key searches, however many jobs and binaries there are; what they
// scan is the job table and their own intermediate results. The job page's
// statements run once per binary shown, and the neighbours' searches walk
// the index in the order asked for, so none of those sorts (a sort opens a
// temporary table).
TEST_F(Catalogue, PageStatementsSearchBuildsThroughIndexes) {
  struct Case {
    const std::string* sql;
    std::vector<std::string> searches;  // regular expressions over plan steps, each matched by one step
    bool may_sort = false;
  };
  // Only the first statement may use a temporary B-tree; each pattern in searches must match some
  // step.
  const std::vector<Case> cases = {
      {&build::get_latest_successful_with_binary_by_job_and_platform.sql,
       {"^SEARCH bb USING INDEX idx_build_job_start \\(job=\\?\\)", "^SEARCH o USING INDEX idx_build_job_start \\(job=\\?\\)",
        "^SEARCH b USING INTEGER PRIMARY KEY", "^SEARCH a USING INTEGER PRIMARY KEY"},
       true},
      {&build::get_main_binary_digests.sql,
       {"^SEARCH o USING INDEX idx_build_job_start \\(job=\\?\\)", "^SEARCH oa USING INTEGER PRIMARY KEY"}},
      {&build::get_holders.sql,
       {"^SEARCH a USING INDEX idx_build_artifact_sha256 ", "^SEARCH b USING INTEGER PRIMARY KEY"}},
      {&build::get_artifact_with_build.sql,
       {"^SEARCH a USING INTEGER PRIMARY KEY", "^SEARCH b USING INTEGER PRIMARY KEY"}},
      // The build page's neighbours: the search starts at the build.
      {&build::get_previous_successful_different_output.sql,
       {"^SEARCH b USING INDEX idx_build_job_start \\(job=\\? AND start_d<\\?\\)"}},
      {&build::get_next_successful_different_output.sql,
       {"^SEARCH b USING INDEX idx_build_job_start \\(job=\\? AND start_d>\\?\\)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.sql);
    const auto steps = plan(db, *c.sql);
    // ContainsRegex matches anywhere in a step, so ^ ties each pattern to its start; the alias
    // check below ends each alias at a space or the end, so b does not also catch bb, yet a
    // covering-index scan of b fails as surely as a bare one.
    for (const auto& search : c.searches)
      EXPECT_THAT(steps, ::testing::Contains(::testing::ContainsRegex(search))) << ::testing::PrintToString(steps);
    // Aliases of build and build_artifact rows: none is ever scanned.
    EXPECT_THAT(steps, ::testing::Not(::testing::Contains(::testing::ContainsRegex("^SCAN (a|b|bb|h|hb|o|oa|s|sa)( |$)"))))
        << ::testing::PrintToString(steps);
    // TEMP B-TREE shows in a plan step whenever SQLite sorts or deduplicates through a temporary
    // table.
    if (!c.may_sort) {
      EXPECT_THAT(steps, ::testing::Not(::testing::Contains(::testing::HasSubstr("TEMP B-TREE"))))
          << ::testing::PrintToString(steps);
    }
  }
}

}  // namespace
