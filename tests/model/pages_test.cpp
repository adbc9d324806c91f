// The set-based reads behind the index and the job page against the
// per-job and per-binary sequences they replace, on real databases filled by
// the real ingestion; and the memo of Solo5 notes.
#include "model/pages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <set>

#include "db/vardek_db.hpp"
#include "model/error.hpp"
#include "model/layout.hpp"
#include "model/solo5_memo.hpp"
#include "model/store.hpp"
#include "model/read.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "platform/html/html.hpp"
#include "tests/support/elf_image.hpp"
#include "tests/support/fixture.hpp"
#include "views/pages.hpp"

namespace {

namespace fs = std::filesystem;
using model::JobBuild;
using model::JobBuilds;
using representation::Id;
using representation::JobTag;

std::string as_text(const elf_image::Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A unikernel whose manifest names one net device `net`.
std::string unikernel(const std::string& net) {
  return as_text(
      elf_image::unikernel(elf_image::manifest_desc({{net, 2}}), elf_image::abi_desc(1, 2)).bytes);
}

// The index as it was computed before the set-based statement: per job its
// platforms, per platform the latest build with a main binary, then the
// job's latest one on any platform for its Solo5 notes.
model::Result<model::index_page::JobsBySection> reference_index(const fs::path& datadir, base::Ptime threshold,
                                                                 sqlite::Connection& db) {
  model::index_page::JobsBySection sections;
  for (const model::JobSummary& job : VK_TRY(model::jobs_with_section_synopsis(db))) {
    std::vector<model::index_page::PlatformBuild> kept;
    for (const std::string& platform : VK_TRY(model::platforms_of_job(job.id, db))) {
      auto latest = VK_TRY(model::build_with_main_binary(job.id, platform, db));
      if (latest && latest->first.finish > threshold) kept.push_back({platform, latest->first, latest->second});
    }
    if (kept.empty()) continue;
    std::optional<model::index_page::Latest> latest;
    if (auto newest = VK_TRY(model::build_with_main_binary(job.id, std::nullopt, db)))
      if (auto notes = model::solo5_manifest(datadir, newest->second))
        latest = model::index_page::Latest{newest->first, notes->first, notes->second};
    sections[job.section.value_or("Uncategorized")].push_back({job.name, job.synopsis, kept, latest});
  }
  return sections;
}

// The job page's entries as computed before the one statement: the job's
// distinct binaries, then one lookup per binary.
model::Result<std::vector<JobBuild>> reference_grouped(Id<JobTag> job, const std::optional<std::string>& platform,
                                                       sqlite::Connection& db) {
  std::vector<JobBuild> entries;
  for (const auto& hash : VK_TRY(db.collect(vardek_db::build::get_all_artifact_sha, job, platform))) {
    auto [row, f] = VK_TRY(db.find(vardek_db::build::get_with_main_binary_by_hash, hash));
    entries.push_back({row, f});
  }
  return entries;
}

template <typename T>
T must(model::Result<T> r) {
  if (!r) throw std::runtime_error(model::describe(r.error()));
  return std::move(*r);
}

class PageReads : public dbtest::Database {
 protected:
  fs::path datadir() const { return dir.path(); }

  // Stores a build through the real ingestion: `binary` empty for a failed
  // build; `extra` an artifact that may share its contents with another
  // build's binary.
  void upload(const std::string& job, const std::string& platform, base::Ptime start, const std::string& binary,
              const std::optional<std::string>& extra = std::nullopt, const std::string& section = "") {
    std::vector<vardek::output_file> data;
    if (!binary.empty()) data.push_back({"bin/" + job + ".hvt", binary});
    if (extra) data.push_back({"share/extra", *extra});
    if (!section.empty())
      data.push_back({"opam-switch", "opam-version: \"2.0\"\nroots: [\"" + section + ".1.0\"]\ninstalled: [\"" +
                                         section + ".1.0\"]\npackage \"" + section +
                                         "\" {\n  opam-version: \"2.0\"\n  version: \"1.0\"\n  synopsis: \"" + job +
                                         " does things\"\n}\n"});
    base::Ptime finish = start;
    finish.ps += 30 * base::ps_per_second;
    const vardek::exec e{
        .job = {.name = job, .platform = platform, .script = "make"},
        .uuid = base::uuid_v4(),
        .console = {{0, "ok"}},
        .start = start,
        .finish = finish,
        .result = binary.empty() ? vardek::execution_result{vardek::Exited{2}} : vardek::Exited{0},
        .data = std::move(data),
    };
    auto r = model::add_build(datadir(), datadir(), builder, e, db);
    if (!r) throw std::runtime_error(model::describe(r.error()));
  }

  // Builds of five jobs on three platforms, drawn from the seed: start
  // times collide within a job, across platforms and across jobs; binaries
  // repeat within and across jobs, some as another build's extra artifact;
  // a quarter of the builds fail; some binaries carry Solo5 notes.
  void fill(unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* platforms[] = {"debian-12", "freebsd-14", "ubuntu-24"};
    const char* sections[] = {"", "mirage-unikernel-x", "pkg-y"};
    const int builds = 10 + pick(30);
    for (int i = 0; i < builds; ++i) {
      const std::string job = "job" + std::to_string(pick(5));
      const int binary = pick(7);
      const std::string contents = binary < 3 ? unikernel("net" + std::to_string(binary)) : "plain " + std::to_string(binary);
      std::optional<std::string> extra;
      if (pick(4) == 0) extra = binary < 3 ? unikernel("net" + std::to_string(pick(3))) : "plain " + std::to_string(pick(7));
      upload(job, platforms[pick(3)], dbtest::at(19000 + pick(4), pick(3)), pick(4) == 0 ? "" : contents, extra,
             sections[pick(3)]);
    }
  }

  std::vector<Id<JobTag>> job_ids() {
    std::vector<Id<JobTag>> ids;
    for (const auto& j : must(model::jobs_with_section_synopsis(db))) ids.push_back(j.id);
    return ids;
  }
};

class PageReadsBySeed : public PageReads, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PageReadsBySeed, IndexMatchesThePerJobSequenceByteForByte) {
  fill(GetParam());
  model::Solo5Memo memo;
  for (const auto threshold : {base::Ptime{}, dbtest::at(19001, 60), dbtest::at(19003, 0)}) {
    SCOPED_TRACE(threshold.day);
    const auto expected = must(reference_index(datadir(), threshold, db));
    // Twice: the second time the Solo5 notes come from the memo.
    for (int round = 0; round < 2; ++round) {
      const auto got = must(model::index_jobs(datadir(), threshold, memo, db));
      for (const auto expiry : {model::Expiry::Filter, model::Expiry::ShowAll}) {
        EXPECT_EQ(html::document(views::builds::make(expiry, got)), html::document(views::builds::make(expiry, expected)));
        EXPECT_EQ(views::builds::make_json(expiry, got).dump(), views::builds::make_json(expiry, expected).dump());
      }
    }
  }
}

TEST_P(PageReadsBySeed, JobPagesMatchThePerBinarySequenceByteForByte) {
  fill(GetParam());
  for (const auto job : job_ids()) {
    const std::string name = must(model::job_name(job, db));
    for (const auto& platform : {std::optional<std::string>{}, std::optional<std::string>{"debian-12"}}) {
      SCOPED_TRACE(name + " " + platform.value_or("any"));
      const auto expected = must(reference_grouped(job, platform, db));
      const auto got = must(model::builds_grouped_by_output(job, platform, db));
      EXPECT_EQ(got, expected);
      const auto page = must(model::job_page(name, platform, JobBuilds::WithMainBinary, db));
      const auto readme = page.readme ? std::optional(views::job::render_readme(*page.readme, 1u << 20)) : std::nullopt;
      const views::job::Readme* shown = readme ? &*readme : nullptr;
      EXPECT_EQ(html::document(views::job::make(JobBuilds::WithMainBinary, name, platform, shown, page.builds)),
                html::document(views::job::make(JobBuilds::WithMainBinary, name, platform, shown, expected)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PageReadsBySeed, ::testing::Range(1u, 13u));

TEST_F(PageReads, IndexExpiresWhenTheThresholdReachesTheEarliestListedFinish) {
  upload("a", "debian-12", dbtest::at(19000, 0), "binary a");
  upload("b", "debian-12", dbtest::at(19002, 0), "binary b");
  model::Solo5Memo memo;
  const auto sections = must(model::index_jobs(datadir(), base::Ptime{}, memo, db));
  // "a" finished 30 s into day 19000: with 30 days it drops on day 19030.
  EXPECT_EQ(model::index_expires(sections, 30, model::Expiry::Filter), dbtest::at(19030, 30));
  EXPECT_EQ(model::index_expires(sections, 30, model::Expiry::ShowAll), std::nullopt);
  EXPECT_EQ(model::index_expires(sections, 0, model::Expiry::Filter), std::nullopt);
  EXPECT_EQ(model::index_expires({}, 30, model::Expiry::Filter), std::nullopt);
  // The threshold at that moment no longer lists "a"; a picosecond before, it does.
  auto listed = [&](base::Ptime now) {
    const auto at_now = must(model::index_jobs(
        datadir(), model::expiry_threshold(now, 30, model::Expiry::Filter), memo, db));
    std::set<std::string> names;
    for (const auto& [section, jobs] : at_now)
      for (const auto& j : jobs) names.insert(j.name);
    return names;
  };
  base::Ptime before = dbtest::at(19030, 30);
  before.ps -= 1;
  EXPECT_EQ(listed(before), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(listed(dbtest::at(19030, 30)), (std::set<std::string>{"b"}));
}

// Stores contents under the store's path for their digest.
representation::file store(const fs::path& datadir, const std::string& path, const std::string& contents) {
  const representation::file f{path, base::sha256(contents), static_cast<std::int64_t>(contents.size())};
  fs::create_directories((datadir / model::artifact_path(f)).parent_path());
  if (!model::save(datadir / model::artifact_path(f), contents)) throw std::runtime_error("cannot store");
  return f;
}

TEST(Solo5Memo, ReadsEachDigestOnceAndForgetsNothingItCouldNotOpen) {
  harness::TempDir dir;
  model::Solo5Memo memo;
  const auto f = store(dir.path(), "bin/a.hvt", unikernel("service"));
  const auto notes = memo.notes(dir.path(), f);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes, model::solo5_manifest(dir.path(), f));
  // Read once: the file going away changes nothing for this digest.
  fs::remove(dir.path() / model::artifact_path(f));
  EXPECT_EQ(memo.notes(dir.path(), f), notes);

  // A file without notes is remembered as such; a missing one is not.
  const auto plain = store(dir.path(), "bin/b", "no notes here");
  EXPECT_EQ(memo.notes(dir.path(), plain), std::nullopt);
  const std::string later = unikernel("later");
  const representation::file missing{"bin/c.hvt", base::sha256(later), static_cast<std::int64_t>(later.size())};
  EXPECT_EQ(memo.notes(dir.path(), missing), std::nullopt);
  store(dir.path(), "bin/c.hvt", later);
  ASSERT_TRUE(memo.notes(dir.path(), missing));
  EXPECT_EQ(memo.notes(dir.path(), missing)->first.devices.front().name, "later");
}

TEST(Solo5Memo, StaysWithinItsBound) {
  harness::TempDir dir;
  for (const std::uint64_t capacity : {0u, 1u, 600u, 4096u}) {
    SCOPED_TRACE(capacity);
    model::Solo5Memo memo(capacity);
    for (int i = 0; i < 40; ++i) {
      const auto f = store(dir.path(), "bin/x.hvt", unikernel("device" + std::to_string(i)));
      EXPECT_TRUE(memo.notes(dir.path(), f));
      EXPECT_LE(memo.bytes(), capacity);
    }
  }
}

}  // namespace
