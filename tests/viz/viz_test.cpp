/*
 * Tests the visualization cache helpers: directory names "<kind>_<version>", report paths
 * "<hash>.html" inside them, integer parsing of version suffixes, scanning a cache for the newest
 * version directory of a kind, and descending from a version to the newest one that holds a
 * report. Each filesystem case builds its layout in a fresh TempDir through create. LogCapture
 * records the warnings the scan logs while it is alive. LookupAcrossVersions chains the two steps:
 * the version found by the scan is the starting point of the path choice.
 */
#include "viz/viz.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "tests/support/param_names.hpp"

namespace {

namespace fs = std::filesystem;
using viz::VizType;
using ::testing::HasSubstr;

// A 64-character hex name passed as the input hash; the file looked up in a version directory is H
// followed by ".html".
const std::string H = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the writable buffer of tmpl is passed and
    // then kept as the path.
    std::string tmpl = (fs::temp_directory_path() / "vardek-viz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One entry of a cache layout: "name/" a directory, "name" a file holding
// "x", "name -> target" a symbolic link.
void create(const fs::path& root, const std::string& entry) {
  // " -> " is four characters, so the target starts at arrow + 4: "treemap_7 -> store" links
  // treemap_7 to "store", and a relative target resolves against the link's own directory.
  if (auto arrow = entry.find(" -> "); arrow != std::string::npos) {
    fs::path link = root / entry.substr(0, arrow);
    // The parent is created first so that link names inside a version directory work.
    fs::create_directories(link.parent_path());
    fs::create_symlink(entry.substr(arrow + 4), link);
  } else if (entry.ends_with('/')) {
    fs::create_directories(root / entry);
  } else {
    // A file entry such as "treemap_1/<hash>.html" needs its version directory to exist before the
    // stream opens it.
    fs::create_directories((root / entry).parent_path());
    std::ofstream(root / entry) << "x";
  }
}

using test_support::LogCapture;

TEST(Viz, NamesAndPaths) {
  EXPECT_EQ(viz::viz_type_to_string(VizType::Treemap), "treemap");
  EXPECT_EQ(viz::viz_type_to_string(VizType::Dependencies), "dependencies");
  EXPECT_EQ(viz::viz_dir("/d/_cache", VizType::Treemap, 2), fs::path("/d/_cache/treemap_2"));
  EXPECT_EQ(viz::viz_path("/d/_cache", VizType::Dependencies, 12, H),
            fs::path("/d/_cache/dependencies_12/" + H + ".html"));
}

struct IntCase {
  std::string text;
  std::optional<int> value;
};
// The text is printed in quotes so that failure messages show cases like " 1" and "1 " apart.
void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class VersionOfString : public ::testing::TestWithParam<IntCase> {};

TEST_P(VersionOfString, ReadsIntegers) { EXPECT_EQ(viz::parse_version(GetParam().text), GetParam().value); }

// Accepted: an optional sign, 0x/0X/0o/0b prefixes, and underscores after the first digit, so
// "1__0_" reads as 10. Rejected: a leading underscore, an underscore right after a prefix, spaces,
// and anything outside int. -2147483648 is written -2147483647 - 1 because the literal 2147483648
// does not fit in int.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionOfString,
    ::testing::Values(IntCase{"1", 1}, IntCase{"007", 7}, IntCase{"+3", 3}, IntCase{"-2", -2}, IntCase{"0", 0},
                      IntCase{"0x1f", 31}, IntCase{"0X1F", 31}, IntCase{"0o17", 15}, IntCase{"0b101", 5},
                      IntCase{"-0x10", -16}, IntCase{"1_000", 1000}, IntCase{"1__0_", 10},
                      IntCase{"2147483647", 2147483647}, IntCase{"-2147483648", -2147483647 - 1},
                      IntCase{"2147483648", std::nullopt}, IntCase{"0x80000000", std::nullopt},
                      IntCase{"99999999999999999999", std::nullopt}, IntCase{"", std::nullopt},
                      IntCase{"x", std::nullopt}, IntCase{"1x", std::nullopt}, IntCase{"_1", std::nullopt},
                      IntCase{"0x_1", std::nullopt}, IntCase{"0x", std::nullopt}, IntCase{"-", std::nullopt},
                      IntCase{"0b2", std::nullopt}, IntCase{"0o8", std::nullopt}, IntCase{" 1", std::nullopt},
                      IntCase{"1 ", std::nullopt}, IntCase{"1.0", std::nullopt}, IntCase{"--1", std::nullopt}),
    test_support::indexed_param_names([](const IntCase& c) { return c.text; }));

struct VersionCase {
  std::string name;
  std::vector<std::string> entries;  // below the cache directory
  VizType kind;
  // Either the version the scan should return or its exact error text.
  std::expected<int, std::string> newest;
  // Each name here expands to one full warning line; UnorderedElementsAreArray also fails on any
  // extra logged line.
  std::vector<std::string> warned;  // entries named in warnings
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class NewestVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(NewestVersion, ScansVersionDirectories) {
  const VersionCase& c = GetParam();
  TempDir tmp;
  const fs::path cache = tmp.path() / "_cache";
  fs::create_directory(cache);
  for (const std::string& e : c.entries) create(cache, e);

  // Created just before the scan so that only its warnings are captured.
  LogCapture log;
  auto newest = viz::get_viz_version_from_dirs(cache, c.kind);
  if (c.newest) {
    ASSERT_TRUE(newest.has_value()) << newest.error();
    EXPECT_EQ(*newest, *c.newest);
  } else {
    // The value is streamed only when the assertion fails, that is, when a value exists.
    ASSERT_FALSE(newest.has_value()) << *newest;
    EXPECT_EQ(newest.error(), c.newest.error());
  }

  std::vector<std::string> expected;
  for (const std::string& w : c.warned)
    expected.push_back(fmt::format("application WARNING Failed to read visualization-version from directory: '{}'",
                                   (cache / w).string()));
  EXPECT_THAT(log.lines(), ::testing::UnorderedElementsAreArray(expected));
}

// Returns std::unexpected<std::string>, which converts into the expected<int, std::string> field
// of a case.
const auto no_version = [](const char* kind) {
  return std::unexpected(fmt::format("Couldn't find any visualization-version of {}", kind));
};

// Only directories named "<kind>_" followed by a readable integer count. An unreadable or too
// large number is warned about, while other names, plain files and other kinds are skipped
// silently. Version 0 counts but -3 does not. "0x1_0" is 16 and beats 3, and a link to a directory
// counts while a dangling link is skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, NewestVersion,
    ::testing::Values(
        VersionCase{"GapBetweenVersions", {"treemap_1/", "treemap_3/"}, VizType::Treemap, 3, {}},
        VersionCase{"UnreadableNumberWarns", {"treemap_1/", "treemap_x/", "treemap_/"}, VizType::Treemap, 1,
                    {"treemap_x", "treemap_"}},
        VersionCase{"OtherNamesIgnoredSilently",
                    {"treemap_1/", "treemap-2/", ".treemap_9/", "treemap_5", "treemap/", "xtreemap_7/"},
                    VizType::Treemap,
                    1,
                    {}},
        VersionCase{"OtherKindDoesNotCount", {"treemap_2/", "dependencies_4/"}, VizType::Treemap, 2, {}},
        VersionCase{"OtherKindDoesNotCountEither", {"treemap_2/", "dependencies_4/"}, VizType::Dependencies, 4,
                    {}},
        VersionCase{"OnlyOtherKind", {"dependencies_4/"}, VizType::Treemap, no_version("treemap"), {}},
        VersionCase{"EmptyCache", {}, VizType::Dependencies, no_version("dependencies"), {}},
        VersionCase{"OnlyAFile", {"treemap_5"}, VizType::Treemap, no_version("treemap"), {}},
        VersionCase{"VersionZero", {"treemap_0/"}, VizType::Treemap, 0, {}},
        VersionCase{"NegativeVersionBelowStart", {"treemap_-3/"}, VizType::Treemap, no_version("treemap"), {}},
        VersionCase{"IntegerSyntaxes", {"treemap_0x1_0/", "treemap_+3/", "treemap_0b11/"}, VizType::Treemap, 16,
                    {}},
        VersionCase{"TooLargeWarns", {"treemap_2/", "treemap_99999999999/"}, VizType::Treemap, 2,
                    {"treemap_99999999999"}},
        VersionCase{"LinksAreFollowed", {"store/", "treemap_7 -> store", "treemap_8 -> nowhere"}, VizType::Treemap,
                    7, {}}),
    test_support::param_names([](const VersionCase& c) { return c.name; }));

// A link that points to itself cannot be typed; the scan logs one warning starting with its path
// and still returns 2 from the readable directory.
TEST(NewestVersion, UntypableEntryIsLoggedAndSkipped) {
  TempDir tmp;
  create(tmp.path(), "treemap_2/");
  create(tmp.path(), "treemap_6 -> treemap_6");  // a link loop: its type cannot be determined
  LogCapture log;
  EXPECT_EQ(viz::get_viz_version_from_dirs(tmp.path(), VizType::Treemap), 2);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("application WARNING " + (tmp.path() / "treemap_6").string()));
}

// A missing cache directory is an error that names the path, not the "Couldn't find any" error of
// an empty cache.
TEST(NewestVersion, MissingCacheIsAnError) {
  TempDir tmp;
  auto newest = viz::get_viz_version_from_dirs(tmp.path() / "_cache", VizType::Treemap);
  ASSERT_FALSE(newest.has_value());
  EXPECT_THAT(newest.error(), HasSubstr((tmp.path() / "_cache").string()));
}

struct ChooseCase {
  std::string name;
  std::vector<std::string> entries;
  VizType kind;
  int newest;
  // Relative to the temporary directory; none means the call should fail with the "no version"
  // error.
  std::optional<std::string> found;  // relative to the cache; none: no version has it
};
void PrintTo(const ChooseCase& c, std::ostream* os) { *os << c.name; }

class ChoosePath : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(ChoosePath, TakesNewestVersionHoldingTheInput) {
  const ChooseCase& c = GetParam();
  TempDir tmp;
  for (const std::string& e : c.entries) create(tmp.path(), e);
  // The search starts at c.newest and moves to lower versions.
  auto path = viz::choose_versioned_viz_path(tmp.path(), c.kind, H, c.newest);
  if (c.found) {
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, tmp.path() / *c.found);
  } else {
    ASSERT_FALSE(path.has_value()) << *path;
    EXPECT_EQ(path.error(), fmt::format("viz '{}': There exist no version of the requested visualization",
                                        viz::viz_type_to_string(c.kind)));
  }
}

const std::string F = H + ".html";

// From the given version down to 1, the first directory whose F is a file, or a link to one, wins.
// A directory named F does not count, versions above the starting one are never looked at, and
// versions 0 or below give the "no version" error.
INSTANTIATE_TEST_SUITE_P(
    Table, ChoosePath,
    ::testing::Values(
        ChooseCase{"NewestHasIt", {"treemap_1/" + F, "treemap_3/" + F}, VizType::Treemap, 3, "treemap_3/" + F},
        ChooseCase{"DescendsThroughMissingVersion", {"treemap_1/" + F, "treemap_3/"}, VizType::Treemap, 3,
                   "treemap_1/" + F},
        ChooseCase{"StartsAtGivenVersion", {"treemap_1/" + F, "treemap_3/" + F}, VizType::Treemap, 2,
                   "treemap_1/" + F},
        ChooseCase{"DirectoryIsNoFile", {"treemap_2/" + F + "/", "treemap_1/" + F}, VizType::Treemap, 2,
                   "treemap_1/" + F},
        ChooseCase{"LinkedFile", {"elsewhere", "dependencies_1/" + F + " -> ../elsewhere"}, VizType::Dependencies, 1,
                   "dependencies_1/" + F},
        ChooseCase{"NoVersionHasIt", {"treemap_1/", "treemap_3/other.html"}, VizType::Treemap, 3, std::nullopt},
        ChooseCase{"OtherKindDoesNotCount", {"dependencies_1/" + F}, VizType::Treemap, 1, std::nullopt},
        ChooseCase{"VersionZeroTerminates", {"treemap_0/" + F}, VizType::Treemap, 0, std::nullopt},
        ChooseCase{"NegativeVersionTerminates", {}, VizType::Dependencies, -4, std::nullopt}),
    test_support::param_names([](const ChooseCase& c) { return c.name; }));

TEST(ChoosePath, FailedExistenceTestIsReturned) {
  TempDir tmp;
  create(tmp.path(), "treemap_1/" + F);
  // Probing treemap_2/F fails with a link loop rather than "not found", so the call returns that
  // error naming the probe instead of descending to treemap_1.
  create(tmp.path(), "treemap_2 -> treemap_2");  // the probe below it fails with a link loop
  auto path = viz::choose_versioned_viz_path(tmp.path(), VizType::Treemap, H, 2);
  ASSERT_FALSE(path.has_value());
  EXPECT_THAT(path.error(), HasSubstr((tmp.path() / "treemap_2" / F).string()));
}

// treemap_x adds one warning, dependencies_4 is another kind, and the newest treemap version 3
// lacks F, so the lookup ends at treemap_1.
TEST(Viz, LookupAcrossVersions) {
  TempDir tmp;
  for (const char* e : {"treemap_1/", "treemap_3/", "treemap_x/", "dependencies_4/"}) create(tmp.path(), e);
  create(tmp.path(), "treemap_1/" + F);
  LogCapture log;
  auto newest = viz::get_viz_version_from_dirs(tmp.path(), VizType::Treemap);
  ASSERT_EQ(newest, 3);
  EXPECT_EQ(viz::choose_versioned_viz_path(tmp.path(), VizType::Treemap, H, *newest),
            tmp.path() / "treemap_1" / F);
  EXPECT_EQ(log.lines().size(), 1u);
}

struct InputCase {
  VizType kind;
  std::optional<fs::path> main_binary;
  std::optional<fs::path> input;
};

// A treemap reads the main binary's file name plus ".debug" and needs a main binary; dependencies
// always read "opam-switch".
TEST(Viz, InputFilepath) {
  const std::vector<InputCase> cases = {
      {VizType::Treemap, "bin/x.hvt", "x.hvt.debug"},
      {VizType::Treemap, "x.hvt", "x.hvt.debug"},
      {VizType::Treemap, "a/b/c.spt", "c.spt.debug"},
      {VizType::Treemap, std::nullopt, std::nullopt},
      {VizType::Dependencies, "bin/x.hvt", "opam-switch"},
      {VizType::Dependencies, std::nullopt, "opam-switch"},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.main_binary ? c.main_binary->string() : "(none)");
    EXPECT_EQ(viz::viz_input_filepath(c.kind, c.main_binary), c.input);
  }
}

}  // namespace
