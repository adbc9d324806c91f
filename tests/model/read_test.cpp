// The model's read side on a real database file and data directory, filled
// by the real ingestion.
#include "model/console.hpp"
#include "model/layout.hpp"
#include "model/read.hpp"
#include "model/store.hpp"
#include "platform/base/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "db/vardek_db.hpp"
#include "platform/base/hex.hpp"
#include "records/asn.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using vardek::console_line;
using vardek::output_file;
using representation::Id;
using viz::VizType;

using base::sha256;

// The three inputs that give a build its input id; equal tags, equal ids.
std::vector<output_file> inputs(const std::string& tag) {
  // Each of the three files embeds the tag, so builds given different tags differ in all three
  // inputs, and builds given no inputs at all share none of them.
  return {{"opam-switch", "switch " + tag}, {"build-environment", "env " + tag}, {"system-packages", "pkgs " + tag}};
}

// Takes `a` by value and appends `b` to it, so `a`'s files come first; success() relies on this to
// put the main binary ahead of any extra files.
std::vector<output_file> operator+(std::vector<output_file> a, const std::vector<output_file>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Texts logged on the model's source while alive.
class ModelLog {
 public:
  // Keeps only warnings whose source is the model's own log source; other sources and other levels
  // are dropped. The tests construct one ModelLog per case, so each case's warnings start out
  // empty.
  ModelLog() {
    logging::set_reporter([this](const logging::Message& m) {
      std::lock_guard lock(mutex_);
      // The lock is shared with texts(), so a reader never sees the vector while a warning is
      // being appended.
      if (m.source == &model::log_source() && m.level == logging::Level::Warning) texts_.emplace_back(m.text);
    });
  }
  // Clears the reporter so the lambda, which captures `this`, is never called after the object is
  // gone.
  ~ModelLog() { logging::set_reporter(nullptr); }
  // Returns a copy taken under the lock, not a reference to the live vector.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// False on success; true only when the error variant holds NotFound, so a database or file error
// does not count.
template <typename T>
bool is_not_found(const model::Result<T>& r) {
  return !r && std::holds_alternative<model::NotFound>(r.error());
}
// True only for a failed Result whose error holds sqlite::Error; NotFound and file errors give
// false.
template <typename T>
bool is_db_error(const model::Result<T>& r) {
  return !r && std::holds_alternative<sqlite::Error>(r.error());
}

// Shares the data directory and the database fixture with every test; the data directory is passed
// as both of add_build's first two arguments, so artifacts and build directories land under the
// same root.
class ModelRead : public dbtest::Database {
 protected:
  fs::path datadir() const { return dir.path(); }

  // Stores a build through the real ingestion; a successful one carries
  // bin/<job>.hvt holding `binary`.
  base::Uuid upload(const std::string& job, const std::string& platform, std::int64_t second,
                    std::vector<output_file> data, std::vector<console_line> console = {{0, "ok"}}) {
    // A build counts as successful when any of its files lies under "bin/", and then exits with 0;
    // otherwise it is recorded as exit 2. An upload of only the input files from inputs() is
    // therefore a failed build.
    const bool ok = std::any_of(data.begin(), data.end(), [](const auto& f) { return f.path.starts_with("bin/"); });
    // All builds start on day 19000 at `second` seconds and finish 30 s later; with `second` = 100
    // the start is at(19000, 100) and the finish at(19000, 130), as the exec test checks.
    const vardek::exec e{
        .job = {.name = job, .platform = platform, .script = "make " + job},
        .uuid = base::uuid_v4(),
        .console = std::move(console),
        .start = dbtest::at(19000, second),
        .finish = dbtest::at(19000, second + 30),
        .result = ok ? vardek::execution_result{vardek::Exited{0}} : vardek::execution_result{vardek::Exited{2}},
        .data = std::move(data),
    };
    // A failed ingestion throws with its described error, so the test stops at the upload instead
    // of failing later on reads of a build that was never stored.
    auto r = model::add_build(datadir(), datadir(), builder, e, db);
    if (!r) throw std::runtime_error(model::describe(r.error()));
    // The uuid is drawn fresh for each upload; the tests identify builds only by these returned
    // values.
    return e.uuid;
  }
  // The main binary goes first, at bin/<job>.hvt, and `more` follows it; a non-empty "bin/" path
  // makes the build successful.
  base::Uuid success(const std::string& job, const std::string& platform, std::int64_t second,
                     const std::string& binary, const std::vector<output_file>& more = {}) {
    return upload(job, platform, second, std::vector<output_file>{{"bin/" + job + ".hvt", binary}} + more);
  }

  // Both helpers unwrap with value(), so they are meant only for builds and jobs the test has
  // stored; job() unwraps the Result and then the optional id.
  Id<representation::BuildTag> id_of(const base::Uuid& uuid) { return model::build(uuid, db).value().first; }
  Id<representation::JobTag> job(const std::string& name) { return model::job_id(name, db).value().value(); }
};

// Keeps the order of `builds`, so comparisons check order as well as membership.
std::vector<base::Uuid> uuids(const std::vector<representation::build>& builds) {
  std::vector<base::Uuid> out;
  for (const auto& b : builds) out.push_back(b.uuid);
  return out;
}

// An entry as (build, path of its main binary or "").
using Entry = std::pair<base::Uuid, std::string>;
// A build without a main binary, such as a failed one, maps to an empty path.
std::vector<Entry> entries(const std::vector<model::JobBuild>& list) {
  std::vector<Entry> out;
  for (const auto& e : list) out.emplace_back(e.build.uuid, e.main_binary ? e.main_binary->filepath.string() : "");
  return out;
}

TEST_F(ModelRead, GroupedByOutputAndMergedWithFailedBuilds) {
  // f_old is the earliest build of the job and a failed one, so it ends both merged lists.
  const auto f_old = upload("alpha", "debian-12", 50, {});
  const auto a1 = success("alpha", "debian-12", 100, "one");
  const auto a5 = success("alpha", "debian-12", 150, "five");
  const auto a2 = success("alpha", "debian-12", 200, "two");
  // a3 repeats a1's content "one", so a1 drops out of the grouped list and a3 stands for that
  // binary.
  const auto a3 = success("alpha", "debian-12", 300, "one");
  // f_eq starts in the same second as a3, which makes the tie order between a failed build and a
  // main binary visible.
  const auto f_eq = upload("alpha", "debian-12", 300, {});
  const auto f_late = upload("alpha", "debian-12", 320, {});
  // The only freebsd-14 builds; they show up only when no platform is given.
  const auto a4 = success("alpha", "freebsd-14", 400, "four");
  const auto f_bsd = upload("alpha", "freebsd-14", 410, {});
  // Another job's later build with the content of a2's binary.
  const auto b1 = success("beta", "debian-12", 350, "two");
  const auto bf = upload("beta", "debian-12", 360, {});
  (void)a1;
  (void)a2;

  const std::string alpha_bin = "bin/alpha.hvt", beta_bin = "bin/beta.hvt";
  struct Case {
    std::string job;
    std::optional<std::string> platform;
    std::vector<Entry> grouped;
    std::vector<Entry> with_failed;
  };
  // The merged lists match a merge of the grouped list with the failed builds, both newest first,
  // comparing each shown build's own start. For debian-12: f_late (320) before a3 (300); a3 before
  // f_eq at the tie; b1 (350) beats f_eq (300) and is taken; then f_eq, a5 (150), f_old (50).
  const std::vector<Case> cases = {
      // One entry per distinct binary, in the order of the job's latest use;
      // the "two" entry shows beta's build, the latest of any job.
      {"alpha",
       "debian-12",
       {{a3, alpha_bin}, {b1, beta_bin}, {a5, alpha_bin}},
       // f_eq started with a3: the main binary comes first. b1 stays after
       // a3 although it started later: neither list is reordered.
       {{f_late, ""}, {a3, alpha_bin}, {b1, beta_bin}, {f_eq, ""}, {a5, alpha_bin}, {f_old, ""}}},
      {"alpha",
       std::nullopt,
       {{a4, alpha_bin}, {a3, alpha_bin}, {b1, beta_bin}, {a5, alpha_bin}},
       {{f_bsd, ""},
        {a4, alpha_bin},
        {f_late, ""},
        {a3, alpha_bin},
        {b1, beta_bin},
        {f_eq, ""},
        {a5, alpha_bin},
        {f_old, ""}}},
      {"alpha", "plan9", {}, {}},
      {"beta", std::nullopt, {{b1, beta_bin}}, {{bf, ""}, {b1, beta_bin}}},
  };
  for (const auto& c : cases) {
    const auto label = c.job + " " + c.platform.value_or("any");
    // "plan9" names a platform with no builds at all: both reads succeed and are empty rather than
    // failing.
    EXPECT_EQ(entries(model::builds_grouped_by_output(job(c.job), c.platform, db).value()), c.grouped) << label;
    EXPECT_EQ(entries(model::builds_grouped_by_output_with_failed(job(c.job), c.platform, db).value()), c.with_failed)
        << label;
  }
  // The entry's file is the artifact with that content, with its digest.
  const auto grouped = model::builds_grouped_by_output(job("alpha"), std::nullopt, db).value();
  // The third grouped entry is the "two" binary: its file is beta's path, with the digest of "two"
  // and a size of 3 bytes.
  EXPECT_EQ(grouped[2].main_binary, (representation::file{beta_bin, sha256("two"), 3}));
}

TEST_F(ModelRead, LatestAndFailedBuildsAcrossPlatformsAndJobs) {
  const auto f1 = upload("alpha", "debian-12", 50, {});
  const auto a1 = success("alpha", "debian-12", 100, "one");
  const auto f2 = upload("alpha", "debian-12", 200, {});
  const auto a2 = success("alpha", "freebsd-14", 300, "two");
  const auto bf = upload("beta", "freebsd-14", 400, {});
  const auto gamma = upload("gamma", "debian-12", 500, {});

  // Each case gives the latest successful build, or none when the job has no successful build on
  // that platform.
  struct Latest {
    std::string job;
    std::optional<std::string> platform;
    std::optional<base::Uuid> latest;
  };
  for (const auto& c : std::vector<Latest>{{"alpha", std::nullopt, a2},
                                           {"alpha", "debian-12", a1},
                                           {"alpha", "plan9", std::nullopt},
                                           {"beta", std::nullopt, std::nullopt}}) {
    const auto label = c.job + " " + c.platform.value_or("any");
    // For "alpha" with no platform the answer is a2 on freebsd-14 at 300; with debian-12 it is a1,
    // because the later f2 failed; "beta" has only a failed build.
    EXPECT_EQ(model::latest_successful_build_uuid(job(c.job), c.platform, db).value(), c.latest) << label;
    const auto with_binary = model::build_with_main_binary(job(c.job), c.platform, db).value();
    // The optional's presence is asserted first, so the dereferences below only run on a found
    // build.
    ASSERT_EQ(with_binary.has_value(), c.latest.has_value()) << label;
    if (!with_binary) continue;
    EXPECT_EQ(with_binary->first.uuid, *c.latest) << label;
    // Every case that finds a build finds one of alpha's, so the main binary is always
    // bin/alpha.hvt.
    EXPECT_EQ(with_binary->second.filepath, "bin/alpha.hvt") << label;
    EXPECT_EQ(model::latest_successful_build(job(c.job), c.platform, db).value(), with_binary->first) << label;
  }

  struct Failed {
    std::int64_t start, count;
    std::optional<std::string> platform;
    std::vector<std::pair<std::string, base::Uuid>> expected;
  };
  // Failed builds are listed newest first across all jobs, with `start` builds skipped and at most
  // `count` taken: skipping one drops gamma, and a count of two stops after f2. debian-12 has
  // three failed builds, so skipping three leaves none.
  for (const auto& c : std::vector<Failed>{
           {0, 10, std::nullopt, {{"gamma", gamma}, {"beta", bf}, {"alpha", f2}, {"alpha", f1}}},
           {1, 2, std::nullopt, {{"beta", bf}, {"alpha", f2}}},
           {0, 10, "debian-12", {{"gamma", gamma}, {"alpha", f2}, {"alpha", f1}}},
           {3, 10, "debian-12", {}},
       }) {
    const auto failed = model::failed_builds(c.start, c.count, c.platform, db).value();
    std::vector<std::pair<std::string, base::Uuid>> got;
    for (const auto& [name, b] : failed) got.emplace_back(name, b.uuid);
    EXPECT_EQ(got, c.expected) << c.start << " " << c.count << " " << c.platform.value_or("any");
  }

  EXPECT_EQ(model::platforms_of_job(job("alpha"), db).value(), (std::vector<std::string>{"debian-12", "freebsd-14"}));
  // Only a2 ever stored the content "two", so the lookup by its digest names alpha and a2.
  const auto by_hash = model::build_hash(sha256("two"), db).value();
  ASSERT_TRUE(by_hash);
  EXPECT_EQ(by_hash->first, "alpha");
  EXPECT_EQ(by_hash->second.uuid, a2);
  // A digest no build stored gives an empty optional, not an error.
  EXPECT_FALSE(model::build_hash(sha256("never stored"), db).value());
}

TEST_F(ModelRead, ReproducibilityNeighbours) {
  // All of alpha's debian-12 builds, the failed one included, share the input tag "I" and so one
  // input id.
  const auto a1 = success("alpha", "debian-12", 100, "one", inputs("I"));
  const auto a5 = success("alpha", "debian-12", 150, "five", inputs("I"));
  const auto a2 = success("alpha", "debian-12", 200, "two", inputs("I"));
  const auto failed = upload("alpha", "debian-12", 250, inputs("I"));
  const auto a3 = success("alpha", "debian-12", 300, "one", inputs("I"));
  success("alpha", "freebsd-14", 400, "four", inputs("F"));
  // The latest build holding "two" is another job's, from other inputs.
  const auto b1 = success("beta", "debian-12", 350, "two", inputs("B"));
  // Both gamma builds hold "one", as a3 does, but from the inputs "J" and "K": two other input ids
  // with a3's binary.
  const auto g1 = success("gamma", "debian-12", 500, "one", inputs("J"));
  const auto g2 = success("gamma", "debian-12", 600, "one", inputs("K"));

  const auto a3_id = id_of(a3);
  // With the same inputs and "one", only a1 remains; a3 itself is not listed, and the failed build
  // has no binary.
  EXPECT_EQ(uuids(model::builds_with_same_input_and_same_main_binary(a3_id, db).value()),
            std::vector<base::Uuid>{a1});
  // The differing digests come newest first ("two", then "five"); the
  // result is their reverse, each as the latest build with that content.
  EXPECT_EQ(uuids(model::builds_with_same_input_and_different_main_binary(a3_id, db).value()),
            (std::vector<base::Uuid>{a5, b1}));
  // The reverse of the order in which the input ids come.
  auto input_ids = dbtest::value(db.collect(vardek_db::build::get_different_input_same_output_input_ids, a3_id));
  // One input id each for g1 and g2; beta's "B" builds hold "two", not "one".
  ASSERT_EQ(input_ids.size(), 2u);
  std::vector<base::Uuid> expected;
  // Walks the ids backwards and resolves each to its build, which the existing comment names as
  // the order of the result.
  for (auto it = input_ids.rbegin(); it != input_ids.rend(); ++it)
    expected.push_back(dbtest::value(db.find(vardek_db::build::get_one_by_input_id, *it)).uuid);
  EXPECT_EQ(uuids(model::builds_with_different_input_and_same_main_binary(a3_id, db).value()), expected);
  // Once sorted, only the set of builds is checked: the two gamma builds, whatever order their
  // input ids came in.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, (std::vector<base::Uuid>{std::min(g1, g2), std::max(g1, g2)}));

  // Neighbours with another binary, same job and platform only.
  struct Case {
    base::Uuid build;
    std::optional<base::Uuid> previous, next;
  };
  // Neighbours are the nearest successful builds of the same job and platform with a different
  // binary. a3's previous is a2 (200) rather than a5, and a1 has no previous. b1 and the
  // freebsd-14 build belong to another job or platform, so they never appear.
  for (const auto& c : std::vector<Case>{{a1, std::nullopt, a5},
                                         {a5, a1, a2},
                                         {a2, a5, a3},
                                         {a3, a2, std::nullopt},
                                         {failed, std::nullopt, std::nullopt}}) {
    const auto id = id_of(c.build);
    auto prev = model::previous_successful_build_different_output(id, db).value();
    auto next = model::next_successful_build_different_output(id, db).value();
    EXPECT_EQ(prev ? std::optional{prev->uuid} : std::nullopt, c.previous) << base::to_string(c.build);
    EXPECT_EQ(next ? std::optional{next->uuid} : std::nullopt, c.next) << base::to_string(c.build);
  }
  // A failed build has no neighbours of any kind.
  const auto failed_id = id_of(failed);
  // The failed build shares a3's input id, yet none of the three lists holds anything for it.
  EXPECT_TRUE(model::builds_with_same_input_and_same_main_binary(failed_id, db).value().empty());
  EXPECT_TRUE(model::builds_with_same_input_and_different_main_binary(failed_id, db).value().empty());
  EXPECT_TRUE(model::builds_with_different_input_and_same_main_binary(failed_id, db).value().empty());
}

TEST_F(ModelRead, BuildAndArtifactLookups) {
  const auto uuid = success("alpha", "debian-12", 100, "binary", {{"notes/a.txt", "note"}});
  const auto [id, row] = model::build(uuid, db).value();
  EXPECT_EQ(row.uuid, uuid);
  EXPECT_EQ(row.platform, "debian-12");

  const representation::file note{"notes/a.txt", sha256("note"), 4};
  EXPECT_EQ(model::build_artifact(uuid, "notes/a.txt", db).value(), note);
  EXPECT_EQ(model::build_artifact_data(datadir(), uuid, "notes/a.txt", db).value(), "note");
  const auto all = model::build_artifacts(id, db).value();
  // The main binary comes first, then the note, in the order they were uploaded; the sizes are 6
  // and 4 bytes.
  EXPECT_EQ(all, (std::vector<representation::file>{{"bin/alpha.hvt", sha256("binary"), 6}, note}));
  // The build row's main_binary id resolves to the same artifact as the first entry of the list.
  EXPECT_EQ(model::build_artifact_by_id(*row.main_binary, db).value(), all.front());

  // Console and script live under <datadir>/<job>/<uuid>, and the console file exists on disk
  // after ingestion.
  const fs::path build_dir = datadir() / "alpha" / base::to_string(uuid);
  EXPECT_EQ(model::build_console_by_uuid(datadir(), uuid, db).value(), build_dir / "console.txt");
  EXPECT_EQ(model::build_script_by_uuid(datadir(), uuid, db).value(), build_dir / "script.txt");
  EXPECT_TRUE(fs::exists(build_dir / "console.txt"));

  const auto unknown = base::uuid_v4();
  EXPECT_TRUE(is_not_found(model::build(unknown, db)));
  EXPECT_TRUE(is_not_found(model::build_artifact(unknown, "notes/a.txt", db)));
  // A known build asked for a path it never stored gives NotFound, the same as an unknown build.
  EXPECT_TRUE(is_not_found(model::build_artifact(uuid, "notes/b.txt", db)));
  EXPECT_TRUE(is_not_found(model::build_artifact_data(datadir(), uuid, "notes/b.txt", db)));
  EXPECT_TRUE(is_not_found(model::build_console_by_uuid(datadir(), unknown, db)));
  EXPECT_TRUE(is_not_found(model::build_script_by_uuid(datadir(), unknown, db)));
  // An unknown artifact id gives a database error here, not NotFound, unlike the lookups by uuid
  // and path.
  EXPECT_TRUE(is_db_error(model::build_artifact_by_id(Id<representation::BuildArtifactTag>{999}, db)));

  // Deleting the stored contents leaves the database row in place: reading the data then fails
  // with a FileError naming the content-addressed path.
  const fs::path stored = datadir() / model::artifact_path(note);
  fs::remove(stored);
  auto missing = model::build_artifact_data(datadir(), uuid, "notes/a.txt", db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<model::FileError>(missing.error()).path, stored.string());
}

TEST_F(ModelRead, JobsReadmesAndSections) {
  // An unknown name gives an empty optional from job_id but NotFound from job_and_readme; an
  // unknown numeric id gives a database error from job_name.
  EXPECT_FALSE(model::job_id("alpha", db).value());
  EXPECT_TRUE(is_not_found(model::job_and_readme("alpha", db)));
  EXPECT_TRUE(is_db_error(model::job_name(Id<representation::JobTag>{42}, db)));

  // Until a section is stored no job has one, and jobs are listed all the same.
  upload("mid", "p", 10, {});
  EXPECT_EQ(model::jobs_with_section_synopsis(db).value(),
            (std::vector<model::JobSummary>{{job("mid"), "mid", std::nullopt, std::nullopt}}));
  // No job ever had a README.
  EXPECT_EQ(model::readme(job("mid"), db).value(), std::nullopt);

  // Builds an opam-switch file whose only root and installed package is `name`, with `fields`
  // added inside the package block; the synopsis and the lock-location field come from there.
  const auto root = [](const std::string& name, const std::string& fields) {
    return std::vector<output_file>{
        {"opam-switch", "opam-version: \"2.0\"\nroots: [\"" + name + ".1.0\"]\ninstalled: [\"" + name +
                            ".1.0\"]\npackage \"" + name + "\" {\n  opam-version: \"2.0\"\n  version: \"1.0\"\n" +
                            fields + "}\n"}};
  };
  // A section without a synopsis.
  upload("zeta", "p", 20, root("zeta", ""));
  // Alpha gets a synopsis, a lock-location field and a README; per the expected list below, that
  // makes its section "Unikernels", while zeta, without those fields, lands in "Packages".
  upload("alpha", "p", 30,
         root("alpha", "  synopsis: \"A unikernel\"\n  x-mirage-opam-lock-location: \"a.opam.locked\"\n") +
             std::vector<output_file>{{"README.md", "# Alpha"}});
  upload("beta", "p", 40, {});

  // The expected order puts the two jobs without a section first, by name, then "Packages", then
  // "Unikernels".
  EXPECT_EQ(model::jobs_with_section_synopsis(db).value(),
            (std::vector<model::JobSummary>{{job("beta"), "beta", std::nullopt, std::nullopt},
                                            {job("mid"), "mid", std::nullopt, std::nullopt},
                                            {job("zeta"), "zeta", "Packages", std::nullopt},
                                            {job("alpha"), "alpha", "Unikernels", "A unikernel"}}));

  EXPECT_EQ(model::job_name(job("alpha"), db).value(), "alpha");
  EXPECT_EQ(model::readme(job("alpha"), db).value(), "# Alpha");
  // Only another job has a README.
  EXPECT_EQ(model::readme(job("mid"), db).value(), std::nullopt);
  EXPECT_EQ(model::job_and_readme("alpha", db).value(), std::pair(job("alpha"), std::optional<std::string>("# Alpha")));
  // A job without a README yields its id with an empty optional, not NotFound.
  EXPECT_EQ(model::job_and_readme("beta", db).value(), std::pair(job("beta"), std::optional<std::string>()));
}

TEST(ConsoleOfString, NewestFirstWithMalformedLinesSkipped) {
  struct Case {
    std::string text;
    std::vector<console_line> lines;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"0.000s:b\n1.500s:a\n", {{1'500'000'000, "a"}, {0, "b"}}, {}},
      {"2.5s:x:y", {{2'500'000'000, "x:y"}}, {}},
      {"\n\n1.000s:\n\n", {{1'000'000'000, ""}}, {}},
      // The unit letter is not checked; the fraction is read exactly and
      // cut after nanoseconds.
      {"61.235x:t\n7s:u\n0.1234567899s:v\n.5s:w\n", {{500'000'000, "w"}, {123'456'789, "v"}, {7'000'000'000, "u"},
                                                    {61'235'000'000, "t"}}, {}},
      {"no colon\n0.001s:kept\n:starts with colon\n",
       {{1'000'000, "kept"}},
       {"Unexpected console line \"no colon\"", "console line starting with colon \":starts with colon\""}},
      {"tab\there\n", {}, {"Unexpected console line \"tab\\there\""}},
      // Times that are no plain non-negative number.
      {"-1.0s:neg\nabcs:x\ns:empty\n1e3s:exp\n99999999999999s:big\n",
       {},
       {"Unexpected console line \"-1.0s:neg\"", "Unexpected console line \"abcs:x\"",
        "Unexpected console line \"s:empty\"", "Unexpected console line \"1e3s:exp\"",
        "Unexpected console line \"99999999999999s:big\""}},
  };
  // A fresh ModelLog per case, so each case's expected warnings are compared alone.
  for (const auto& c : cases) {
    ModelLog log;
    EXPECT_EQ(model::parse_console(c.text), c.lines) << c.text;
    EXPECT_EQ(log.texts(), c.warnings) << c.text;
  }
}

// The strict parser reads what the lenient one reads, except that a time
// that is not a number ends the parse instead of losing the line.
TEST(ConsoleOfString, StrictParsingRefusesATimeThatIsNoNumber) {
  struct Case {
    std::string text;
    std::optional<std::string> refusal;  // the message; none when the text parses
  };
  // The first bad time stops the parse, so "1e3s:exp" after "99999999999999s:big" is never reached
  // and only the first line appears in the message.
  const std::vector<Case> cases = {
      {"0.500s:a\n1.250s:b\n", std::nullopt},
      {"", std::nullopt},
      // Lines without a time field are only warned about, as by the lenient parser.
      {"no colon\n0.001s:kept\n:starts with colon\n", std::nullopt},
      {"0.500s:a\nsoon:b\n1.250s:c\n", "console line \"soon:b\" has no valid time"},
      {"1s:a\n-1.0s:neg\n", "console line \"-1.0s:neg\" has no valid time"},
      {"s:empty\n", "console line \"s:empty\" has no valid time"},
      {"99999999999999s:big\n1e3s:exp\n", "console line \"99999999999999s:big\" has no valid time"},
  };
  for (const auto& c : cases) {
    ModelLog log;
    auto strict = model::parse_console_strict(c.text);
    if (c.refusal) {
      ASSERT_FALSE(strict) << c.text;
      EXPECT_EQ(std::get<model::Msg>(strict.error()).text, *c.refusal);
    } else {
      ASSERT_TRUE(strict) << c.text;
      // When the strict parse succeeds, it gives exactly the lenient parser's lines, including the
      // newest-first order.
      EXPECT_EQ(*strict, model::parse_console(c.text)) << c.text;
    }
  }
}

// The exact parser reads back what console_file wrote, negative times
// included, and refuses every line it cannot read instead of skipping it.
TEST(ConsoleOfString, ExactParsingReadsEveryLineOrRefuses) {
  const std::vector<vardek::console_line> written = {{-1'500'000'000, "neg"}, {0, ""}, {2'000'000'000, "x:y"}};
  // A round trip through console_file yields the written vector unchanged, including its negative
  // time and the empty text.
  EXPECT_EQ(model::parse_console_exact(model::console_file(written)).value(), written);
  EXPECT_EQ(model::parse_console_exact("").value(), std::vector<vardek::console_line>{});
  EXPECT_EQ(model::parse_console_exact("0.500s:last line without a line feed").value(),
            (std::vector<vardek::console_line>{{500'000'000, "last line without a line feed"}}));
  // Unlike the lenient parser, an empty line is refused, as is a line with no colon or no number;
  // an empty text, by contrast, parses to no lines.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"0.000s:a\n\n1.000s:b\n", "console line \"\" has no valid time"},
      {"0.000s:a\n:x\n", "console line \":x\" has no valid time"},
      {"1.000s\n", "console line \"1.000s\" has no valid time"},
      {"s:x\n", "console line \"s:x\" has no valid time"},
      {"--1.0s:x\n", "console line \"--1.0s:x\" has no valid time"},
      {"\n", "console line \"\" has no valid time"},
  };
  for (const auto& [text, refusal] : refused) {
    ModelLog log;
    auto exact = model::parse_console_exact(text);
    ASSERT_FALSE(exact) << text;
    EXPECT_EQ(std::get<model::Msg>(exact.error()).text, refusal);
  }
}

TEST_F(ModelRead, ExecOfBuildIsTheStoredBuildWithTheCurrentReadme) {
  // The console is given newest first and must come back unchanged from the decoded exec.
  const std::vector<console_line> console = {{61'234'000'000, "done: 2"}, {1'500'000'000, "a"}, {0, "b"}};
  const auto first = upload("alpha", "debian-12", 100,
                            {{"bin/alpha.hvt", "binary"},
                             {"a", "A"},
                             {"README.md", "old readme"},
                             {"alpha.build-hashes", "h"},
                             {"b", "B"}},
                            console);
  // exec_of_build returns an encoded exec, decoded here to compare it field by field.
  const auto before = vardek::asn::decode_exec(model::exec_of_build(datadir(), first, db).value());
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->job, (vardek::script_job{"alpha", "debian-12", "make alpha"}));
  EXPECT_EQ(before->uuid, first);
  EXPECT_EQ(before->console, console);
  EXPECT_EQ(before->start, dbtest::at(19000, 100));
  EXPECT_EQ(before->finish, dbtest::at(19000, 130));
  EXPECT_EQ(before->result, vardek::execution_result{vardek::Exited{0}});
  // The README first, then the stored artifacts in reverse; the hashes file
  // was never stored.
  EXPECT_EQ(before->data, (std::vector<output_file>{
                              {"README.md", "old readme"}, {"b", "B"}, {"a", "A"}, {"bin/alpha.hvt", "binary"}}));

  // A later build of the same job brings a new README, and the first build's exec now carries it:
  // the README is read at call time, not stored per build.
  upload("alpha", "debian-12", 200, {{"README.md", "new readme"}});
  const auto after = vardek::asn::decode_exec(model::exec_of_build(datadir(), first, db).value()).value();
  EXPECT_EQ(after.data.front(), (output_file{"README.md", "new readme"}));

  // A job without README: the artifacts alone.
  const auto other = upload("beta", "p", 100, {{"x", "X"}}, {});
  const auto plain = vardek::asn::decode_exec(model::exec_of_build(datadir(), other, db).value()).value();
  EXPECT_EQ(plain.data, (std::vector<output_file>{{"x", "X"}}));
  EXPECT_TRUE(plain.console.empty());
  EXPECT_EQ(plain.result, vardek::execution_result{vardek::Exited{2}});

  EXPECT_TRUE(is_not_found(model::exec_of_build(datadir(), base::uuid_v4(), db)));
  // Each file is moved away in turn and put back, so each iteration fails on exactly that one file
  // and its path.
  for (const std::string file : {"console.txt", "script.txt"}) {
    const fs::path path = datadir() / "beta" / base::to_string(other) / file;
    fs::rename(path, path.string() + ".away");
    auto r = model::exec_of_build(datadir(), other, db);
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(std::get<model::FileError>(r.error()).path, path.string());
    fs::rename(path.string() + ".away", path);
  }
  // Deleting the stored contents of the build's only artifact makes the exec fail with a FileError
  // for that path.
  const fs::path stored = datadir() / model::artifact_path({"x", sha256("X"), 1});
  fs::remove(stored);
  auto r = model::exec_of_build(datadir(), other, db);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<model::FileError>(r.error()).path, stored.string());
}

TEST_F(ModelRead, VisualisationInputHashes) {
  const auto with_debug = success("alpha", "p", 100, "bin", {{"alpha.hvt.debug", "debug info"}, {"opam-switch", "s"}});
  const auto nested_debug = success("alpha", "p", 200, "bin", {{"debug/alpha.hvt.debug", "debug info"}});
  const auto failed = upload("alpha", "p", 300, {{"alpha.hvt.debug", "debug info"}, {"opam-switch", "s"}});
  const auto hex = [](std::string_view s) { return base::hex_encode(sha256(s)); };

  // The treemap key is the hex digest of the top-level "<job>.hvt.debug" file; the dependencies
  // key is the hex digest of the opam-switch file.
  EXPECT_EQ(model::hash_viz_input(with_debug, VizType::Treemap, db).value(), hex("debug info"));
  EXPECT_EQ(model::hash_viz_input(with_debug, VizType::Dependencies, db).value(), hex("s"));
  // Byte-identical switches share their key.
  EXPECT_EQ(model::hash_viz_input(failed, VizType::Dependencies, db).value(), hex("s"));
  // The debug file must sit at the top level; a build without main binary
  // has no treemap.
  EXPECT_TRUE(is_not_found(model::hash_viz_input(nested_debug, VizType::Treemap, db)));
  // The nested build stored no opam-switch, so it has no dependencies key either.
  EXPECT_TRUE(is_not_found(model::hash_viz_input(nested_debug, VizType::Dependencies, db)));
  EXPECT_TRUE(is_not_found(model::hash_viz_input(failed, VizType::Treemap, db)));
  for (auto kind : {VizType::Treemap, VizType::Dependencies})
    EXPECT_TRUE(is_not_found(model::hash_viz_input(base::uuid_v4(), kind, db)));
}

TEST_F(ModelRead, CachedVisualisationsFromTheNewestVersionThatHasThem) {
  const auto build = success("alpha", "p", 100, "bin", {{"alpha.hvt.debug", "dbg"}, {"opam-switch", "s"}});
  const auto twin = upload("beta", "p", 200, {{"opam-switch", "s"}});
  const fs::path cache = model::cachedir(datadir());

  // Rendered-nothing means a successful Result holding an empty optional, as opposed to NotFound.
  const auto not_rendered = [](const auto& r) { return r && !r->has_value(); };

  // No cache yet: nothing rendered, told before the build is looked up.
  EXPECT_TRUE(not_rendered(model::try_load_cached_visualization(datadir(), base::uuid_v4(), VizType::Treemap, db)));
  // A directory only for dependencies leaves treemaps unrendered for this build.
  fs::create_directories(cache / "dependencies_4");
  EXPECT_TRUE(not_rendered(model::try_load_cached_visualization(datadir(), build, VizType::Treemap, db)));
  fs::create_directories(cache / "treemap_1");
  fs::create_directories(cache / "treemap_3");
  EXPECT_TRUE(not_rendered(model::try_load_cached_visualization(datadir(), build, VizType::Treemap, db)));
  // Once treemap version directories exist the build is looked up, so an unknown uuid becomes
  // NotFound.
  EXPECT_TRUE(is_not_found(model::try_load_cached_visualization(datadir(), base::uuid_v4(), VizType::Treemap, db)));

  const std::string treemap_key = base::hex_encode(sha256("dbg")) + ".html";
  // With the file only in treemap_1 it is found there; once treemap_3 also has it, the
  // higher-numbered directory wins.
  harness::write_file(cache / "treemap_1" / treemap_key, "old");
  EXPECT_EQ(model::try_load_cached_visualization(datadir(), build, VizType::Treemap, db).value(),
            std::optional(cache / "treemap_1" / treemap_key));
  harness::write_file(cache / "treemap_3" / treemap_key, "new");
  EXPECT_EQ(model::try_load_cached_visualization(datadir(), build, VizType::Treemap, db).value(),
            std::optional(cache / "treemap_3" / treemap_key));

  const fs::path graph = cache / "dependencies_4" / (base::hex_encode(sha256("s")) + ".html");
  harness::write_file(graph, "graph");
  // Both builds stored the same switch "s", so they share one dependencies file, although twin is
  // a failed build.
  for (const auto& uuid : {build, twin})
    EXPECT_EQ(model::try_load_cached_visualization(datadir(), uuid, VizType::Dependencies, db).value(), graph);
  // twin has no main binary and no debug file, so a treemap is NotFound even with a cache present.
  EXPECT_TRUE(is_not_found(model::try_load_cached_visualization(datadir(), twin, VizType::Treemap, db)));
}

TEST_F(ModelRead, AnUnreadableVisualisationCacheIsAnError) {
  const auto build = success("alpha", "p", 100, "bin", {{"opam-switch", "s"}});
  // A regular file where the cache directory belongs gives a Msg error, not an empty result.
  harness::write_file(model::cachedir(datadir()), "a file where the cache directory belongs");
  auto r = model::try_load_cached_visualization(datadir(), build, VizType::Dependencies, db);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<model::Msg>(r.error()));
}

}  // namespace
