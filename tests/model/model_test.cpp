// The pieces of build ingestion, on real files and a real database file.
#include "model/console.hpp"
#include "model/diffoscope_store.hpp"
#include "model/error.hpp"
#include "model/hooks.hpp"
#include "model/ingest.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "model/outputs.hpp"
#include "model/solo5_memo.hpp"
#include "model/store.hpp"
#include "model/users.hpp"
#include "platform/base/sha256.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "db/vardek_db.hpp"
#include "platform/base/hex.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/elf_image.hpp"

namespace {

namespace fs = std::filesystem;
using vardek::output_file;

using base::sha256;

// Lines are written oldest first, with the nanosecond offset shown as seconds to three decimals,
// rounded (61'234'567'890 gives 61.235 and 999'999'999 gives 1.000). The text after "s:" is copied
// unchanged, colons and tabs included.
TEST(ConsoleFile, OldestLineFirstWithMillisecondOffsets) {
  struct Case {
    std::vector<vardek::console_line> console;  // newest first
    std::string file;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{1'500'000'000, "a"}, {0, "b"}}, "0.000s:b\n1.500s:a\n"},
      {{{61'234'567'890, "x: y"}}, "61.235s:x: y\n"},
      {{{999'999'999, ""}}, "1.000s:\n"},
      {{{1'000'000, "tab\there"}}, "0.001s:tab\there\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(model::console_file(c.console), c.file);
}

// Matching is case-sensitive: the last path component must be exactly README.md, or must end in
// ".build-hashes" with something before it (so "..build-hashes" matches but ".build-hashes" does
// not).
TEST(NotInteresting, ReadmesAndBuildHashes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"README.md", true},           {"docs/README.md", true},    {"notes.build-hashes", true},
      {"a/b.c.build-hashes", true},  {"..build-hashes", true},    {".build-hashes", false},
      {"dir/.build-hashes", false},  {"README.md.txt", false},    {"readme.md", false},
      {"x.build-hashes.txt", false}, {"bin/x.hvt", false},        {"README.md/", false},
  };
  for (const auto& [path, skipped] : cases) EXPECT_EQ(model::not_interesting(path), skipped) << path;
}

// Uninteresting files are dropped. The others keep upload order with their digest and byte size,
// and an empty file is kept with size 0.
TEST(Stage, HashesWhatIsKeptInUploadOrder) {
  const std::vector<output_file> data = {{"b", "bee"}, {"README.md", "r"}, {"a", ""}, {"x.build-hashes", "h"}};
  EXPECT_EQ(model::stage(data),
            (std::vector<representation::file>{{"b", sha256("bee"), 3}, {"a", sha256(""), 0}}));
}

// The id hashes the digests of opam-switch, build-environment and system-packages in that order,
// whatever the upload order. Dropping any one of the three (indices 0, 2, 3) or moving one into a
// subdirectory gives no id.
TEST(ComputeInputId, NeedsTheThreeInputsAtTheirExactPaths) {
  const std::vector<output_file> all = {
      {"system-packages", "pkgs"}, {"bin/x", "x"}, {"opam-switch", "switch"}, {"build-environment", "env"}};
  auto id = model::compute_input_id(model::stage(all));
  EXPECT_EQ(id, sha256(sha256("switch") + sha256("env") + sha256("pkgs")));

  for (std::size_t drop : {0u, 2u, 3u}) {
    auto some = all;
    some.erase(some.begin() + static_cast<std::ptrdiff_t>(drop));
    EXPECT_FALSE(model::compute_input_id(model::stage(some))) << all[drop].path;
  }
  auto nested = all;
  nested[2].path = "sub/opam-switch";
  EXPECT_FALSE(model::compute_input_id(model::stage(nested)));
}

// A minimal opam switch export: the version header, the roots and installed lists, then any
// package stanzas.
std::string switch_export(const std::string& roots, const std::string& installed, const std::string& packages) {
  return "opam-version: \"2.0\"\nroots: [" + roots + "]\ninstalled: [" + installed + "]\n" + packages;
}

// One package stanza with a fixed opam-version and version, followed by the given fields.
std::string package(const std::string& name, const std::string& fields) {
  return "package \"" + name + "\" {\n  opam-version: \"2.0\"\n  version: \"1.0\"\n" + fields + "}\n";
}

// A section is inferred only when the switch has exactly one root. That root counts as a unikernel
// through a lock location, a pre-build field or a "mirage-unikernel-" name prefix. The metrics
// suffix needs a unikernel plus either metrics-influx installed or mirage-monitoring among the
// depends. Synopsis and description come from the root's package stanza.
TEST(InferSectionAndSynopsis, FromTheSingleRootOfTheSwitch) {
  const std::string described = "  synopsis: \"Short\"\n  description: \"Longer text.\"\n";
  const std::string lock = "  x-mirage-opam-lock-location: \"a.opam.locked\"\n";
  const std::string pre_build = "  x-mkernel-pre-build: [\"make\"]\n";
  struct Case {
    std::string what;
    std::vector<output_file> data;
    model::SectionSynopsis expected;
  };
  auto one = [](std::string path, std::string text) {
    return std::vector<output_file>{{std::move(path), std::move(text)}};
  };
  const std::vector<Case> cases = {
      {"no switch", one("other", "x"), {}},
      {"unparsable", one("opam-switch", "roots: [[[ \"a.1\""), {}},
      {"two roots", one("opam-switch", switch_export("\"a.1.0\" \"b.1.0\"", "\"a.1.0\" \"b.1.0\"", "")), {}},
      {"no root", one("opam-switch", switch_export("", "\"a.1.0\"", "")), {}},
      {"a package", one("opam-switch", switch_export("\"a.1.0\"", "\"a.1.0\"", package("a", described))),
       {"Packages", "Short", "Longer text."}},
      {"no definition", one("opam-switch", switch_export("\"a.1.0\"", "\"a.1.0\"", "")), {"Packages", {}, {}}},
      {"lock location", one("opam-switch", switch_export("\"a.1.0\"", "\"a.1.0\"", package("a", described + lock))),
       {"Unikernels", "Short", "Longer text."}},
      {"pre-build", one("opam-switch", switch_export("\"a.1.0\"", "\"a.1.0\"", package("a", pre_build))),
       {"Unikernels", {}, {}}},
      {"name prefix", one("opam-switch", switch_export("\"mirage-unikernel-x.1.0\"", "\"mirage-unikernel-x.1.0\"", "")),
       {"Unikernels", {}, {}}},
      {"metrics installed",
       one("opam-switch", switch_export("\"a.1.0\"", "\"a.1.0\" \"metrics-influx.0.4\"", package("a", lock))),
       {"Unikernels (with metrics reported to Influx)", {}, {}}},
      {"monitoring dependency",
       one("opam-switch",
           switch_export("\"a.1.0\"", "\"a.1.0\"",
                         package("a", lock + "  depends: [\"fmt\" (\"x\" | \"mirage-monitoring\" {>= \"0.1\"})]\n"))),
       {"Unikernels (with metrics reported to Influx)", {}, {}}},
      {"metrics without unikernel",
       one("opam-switch", switch_export("\"a.1.0\"", "\"a.1.0\" \"metrics-influx.0.4\"", package("a", ""))),
       {"Packages", {}, {}}},
      {"in a subdirectory, first one counts",
       {{"x", "y"},
        {"sub/opam-switch", switch_export("\"a.1.0\"", "\"a.1.0\"", package("a", described))},
        {"opam-switch", switch_export("\"b.1.0\"", "\"b.1.0\"", package("b", lock))}},
       {"Packages", "Short", "Longer text."}},
  };
  // Fields are compared one at a time, so a failure names both the case and the field.
  for (const auto& c : cases) {
    auto got = model::infer_section_and_synopsis(c.data);
    EXPECT_EQ(got.section, c.expected.section) << c.what;
    EXPECT_EQ(got.synopsis, c.expected.synopsis) << c.what;
    EXPECT_EQ(got.description, c.expected.description) << c.what;
  }
}

// A top-level README.md wins; otherwise the first README.md in upload order is used. Other
// spellings never count.
TEST(FindReadme, ExactPathBeforeAnyOther) {
  EXPECT_EQ(model::find_readme({{"docs/README.md", "d"}, {"README.md", "top"}}), "top");
  EXPECT_EQ(model::find_readme({{"a/README.md", "a"}, {"b/README.md", "b"}}), "a");
  EXPECT_FALSE(model::find_readme({{"readme.md", "lower"}, {"README.md.bak", "x"}}));
}

// Every word is single-quoted, and an embedded quote becomes '\''.
TEST(HookCommandLine, QuotesEveryWord) {
  EXPECT_EQ(model::hook_command_line("/h/a b.sh", {"--x=1", "y'z"}), "'/h/a b.sh' '--x=1' 'y'\\''z'");
}

// The UUID is printed in lower case and the start time as YYYYMMDDhhmmss. The cache directory is
// <data dir>/_cache, and the final positional argument is the main binary's stored path, under its
// first two hex digits.
TEST(HookArguments, InTheirOrder) {
  const auto uuid = *base::parse_uuid("0123ABCD-4567-89ef-0123-456789abcdef");
  const auto start = *base::of_date_time({2023, 1, 2, 3, 4, 5}, 999'000'000'000);
  const representation::file binary{"bin/x.hvt", sha256("x"), 1};
  const std::string hex = base::hex_encode(sha256("x"));
  EXPECT_EQ(model::hook_arguments("/var/db/vardek", "job", uuid, "debian-12", start, binary),
            (std::vector<std::string>{"--build-time=20230102030405", "--sha256=" + hex, "--job=job",
                                      "--uuid=0123abcd-4567-89ef-0123-456789abcdef", "--platform=debian-12",
                                      "--cache-dir=/var/db/vardek/_cache", "--data-dir=/var/db/vardek",
                                      "--main-binary-filepath=bin/x.hvt",
                                      "/var/db/vardek/_artifacts/" + hex.substr(0, 2) + "/" + hex}));
}

// A job name is rejected when it is empty, "." or "..", or contains '/' or NUL, or equals a
// reserved entry of the data directory (_artifacts, _staging, _cache, the database or its
// -journal, -wal and -shm files). Near misses such as "_artifacts_" are accepted.
TEST(JobNames, ThoseThatStayInTheirDirectory) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"job", true},
      {"...", true},
      {"o'neil job", true},
      {"_artifacts_", true},
      {"vardek.sqlite3x", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"_artifacts", false},
      {"_staging", false},
      {"_cache", false},
      {"vardek.sqlite3", false},
      {"vardek.sqlite3-journal", false},
      {"vardek.sqlite3-wal", false},
      {"vardek.sqlite3-shm", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(model::is_valid_job_name(name), valid) << name;
}

// The 32 digest bytes become 64 lower-case hex digits, and the first two digits name the
// subdirectory.
TEST(ArtifactPath, FirstTwoHexDigitsThenAll) {
  const representation::file f{"bin/x", std::string("\xAB\x01") + std::string(30, '\0'), 1};
  EXPECT_EQ(model::artifact_path(f).string(), "_artifacts/ab/ab01" + std::string(60, '0'));
}

// The stem is 64 hex digits, a dash and 64 more. Only the exact suffixes .html and .failed parse
// back to the digest pair; upper case, a non-hex digit (index 70 lies in the right digest), a
// shifted dash, a wrong length or an extra suffix are all rejected.
TEST(DiffoscopeNames, TwoLowerCaseDigestsAndAKnownSuffix) {
  const std::string l(32, '\x01'), r(32, '\xab');
  const std::string stem = model::diffoscope_stem(l, r);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "01";
  expected += "-";
  for (int i = 0; i < 32; ++i) expected += "ab";
  EXPECT_EQ(stem, expected);
  for (const std::string& name : {stem + ".html", stem + ".failed"}) {
    auto digests = model::digests_of_diffoscope_name(name);
    ASSERT_TRUE(digests) << name;
    EXPECT_EQ(*digests, std::pair(l, r));
  }
  std::string upper = stem;
  upper[0] = 'A';
  std::string bad_digit = stem;
  bad_digit[70] = 'g';
  for (const std::string& name : {stem, stem + ".htm", "." + stem + "-Ab12cd", stem + ".html.tmp", upper + ".html",
                                  bad_digit + ".html", stem.substr(1) + "0.html", std::string(129, 'a') + ".html",
                                  stem.substr(0, 64) + ".html", std::string(".html")})
    EXPECT_FALSE(model::digests_of_diffoscope_name(name)) << name;
}

// A shorter second save must leave no trace of the longer text. Errors name the full joined path,
// and a failed save reports the same "error reading file" text.
TEST(Files, SaveTruncatesAndReadFileNamesTheFullPath) {
  harness::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "f";
  ASSERT_TRUE(model::save(file, "a longer older text"));
  ASSERT_TRUE(model::save(file, "short"));
  EXPECT_EQ(model::read_file(dir.path(), "f").value(), "short");
  ASSERT_TRUE(model::save(file, ""));
  EXPECT_EQ(model::read_file(dir.path(), "f").value(), "");

  auto missing = model::read_file(dir.path(), "sub/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(model::describe(missing.error()), "error reading file " + dir.path() + "/sub/absent");
  auto unwritable = model::save(fs::path(dir.path()) / "no-dir" / "f", "x");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(model::describe(unwritable.error()), "error reading file " + dir.path() + "/no-dir/f");
}

TEST(PpError, TheSystemsTexts) {
  EXPECT_EQ(model::describe(model::NotFound{}), "value not found in database");
  EXPECT_EQ(model::describe(model::Msg{"build directory already exists"}), "error build directory already exists");
  const sqlite::Error database{"SELECT 1", "boom", 1};
  EXPECT_EQ(model::describe(database), sqlite::describe(database));
}

// The umask is fixed so that the expected 0755 mode does not depend on the environment the test
// runs in. A second call on the same directory fails instead of reusing it.
TEST(PrepareStaging, CreatesParentsOnceWithMode0755) {
  harness::TempDir dir;
  const fs::path staging = model::staging(dir.path()) / "u";
  ::umask(022);
  ASSERT_TRUE(model::prepare_staging(staging));
  EXPECT_EQ(fs::status(staging).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(staging.parent_path()).permissions(), fs::perms(0755));
  auto again = model::prepare_staging(staging);
  ASSERT_FALSE(again);
  EXPECT_EQ(model::describe(again.error()), "error build directory already exists");
}

// Collects the file names directly inside dir.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Contents arrive in pieces after begin has declared the total size. Only interesting files are
// listed as artifacts, and each distinct content is stored once, named by its hex digest ("abc"
// from bin/x and copy). kept holds the full contents of README.md and opam-switch for later
// inspection. Resetting the Ingest removes its directory.
TEST(Ingest, HashesOnTheWayAndStagesEachContentOnce) {
  harness::TempDir data;
  const vardek::exec head{.job = {.name = "job", .platform = "p", .script = "s"}, .uuid = base::uuid_v4()};
  auto ingest = model::Ingest::open(data.path(), head);
  ASSERT_TRUE(ingest);
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"bin/x", {"ab", "", "c"}}, {"README.md", {"r"}}, {"copy", {"abc"}},
      {"h.build-hashes", {"h"}},  {"opam-switch", {"s", "w"}}};
  for (const auto& [path, pieces] : files) {
    std::size_t size = 0;
    for (const auto& p : pieces) size += p.size();
    ASSERT_TRUE((*ingest)->begin(path, size));
    for (const auto& p : pieces) ASSERT_TRUE((*ingest)->write(p));
    ASSERT_TRUE((*ingest)->end());
  }
  EXPECT_EQ((*ingest)->artifacts(), (std::vector<representation::file>{
                                        {"bin/x", sha256("abc"), 3}, {"copy", sha256("abc"), 3}, {"opam-switch", sha256("sw"), 2}}));
  EXPECT_EQ((*ingest)->kept(), (std::vector<output_file>{{"README.md", "r"}, {"opam-switch", "sw"}}));
  EXPECT_EQ(names_in((*ingest)->directory()),
            (std::set<std::string>{"console.txt", "script.txt", base::hex_encode(sha256("abc")),
                                   base::hex_encode(sha256("sw"))}));
  const fs::path dir = (*ingest)->directory();
  ingest->reset();
  EXPECT_FALSE(fs::exists(dir)) << "an upload that was not stored leaves nothing";
}

// A second open for the same UUID fails with Conflict and leaves the first upload's directory
// untouched.
TEST(Ingest, AnotherUploadsStagingIsNeverRemoved) {
  harness::TempDir data;
  const vardek::exec head{.job = {.name = "job", .platform = "p", .script = "s"}, .uuid = base::uuid_v4()};
  auto first = model::Ingest::open(data.path(), head);
  ASSERT_TRUE(first);
  auto second = model::Ingest::open(data.path(), head);
  ASSERT_FALSE(second);
  EXPECT_TRUE(std::holds_alternative<model::Conflict>(second.error())) << model::describe(second.error());
  EXPECT_TRUE(fs::exists((*first)->directory() / "console.txt"));

  // A directory left by a process that ended inside an upload fails once,
  // and is gone for the next attempt.
  const fs::path dir = (*first)->directory();
  first->reset();
  // Recreating the directory after reset mimics a process that died mid-upload: the next open
  // fails and deletes it, and the one after that succeeds.
  fs::create_directories(dir);
  EXPECT_FALSE(model::Ingest::open(data.path(), head));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(model::Ingest::open(data.path(), head));
}

// The shown cases keep names ending in ".sh" with a non-empty stem that resolve to regular files
// with modes 0755 or 04755, including through a symlink. A directory, a dangling link, 0744, 0750
// and a name without ".sh" are left out, and a missing upload-hooks folder gives an empty list.
TEST(RunnableHooks, RegularExecutableShellScriptsOnly) {
  harness::TempDir dir;
  const fs::path hooks = fs::path(dir.path()) / "upload-hooks";
  EXPECT_TRUE(model::runnable_hooks(dir.path()).empty());  // no folder at all
  fs::create_directories(hooks / "x.sh");
  fs::permissions(hooks / "x.sh", fs::perms(0755));
  struct File {
    std::string name;
    unsigned mode;
  };
  for (const auto& f : std::vector<File>{{"notify.sh", 0755}, {"notify", 0755}, {"owner.sh", 0744},
                                         {"group.sh", 0750}, {".sh", 0755}, {"setuid.sh", 04755}}) {
    harness::write_file(hooks / f.name, "#!/bin/sh\n");
    fs::permissions(hooks / f.name, fs::perms(f.mode));
  }
  fs::create_symlink("notify.sh", hooks / "link.sh");
  fs::create_symlink("absent.sh", hooks / "dangling.sh");
  std::set<std::string> found;
  for (const auto& h : model::runnable_hooks(dir.path())) {
    EXPECT_EQ(h.parent_path(), hooks);
    found.insert(h.filename().string());
  }
  EXPECT_EQ(found, (std::set<std::string>{"notify.sh", "link.sh", "setuid.sh"}));
}

TEST(Solo5Manifest, OfAStoredArtifact) {
  harness::TempDir dir;
  // Writes the contents where artifact_path places them under the data directory and returns the
  // matching file record.
  auto store = [&](const std::string& contents) {
    const representation::file f{"bin/x", sha256(contents), static_cast<std::int64_t>(contents.size())};
    fs::create_directories((fs::path(dir.path()) / model::artifact_path(f)).parent_path());
    harness::write_file(fs::path(dir.path()) / model::artifact_path(f), contents);
    return f;
  };
  const auto image = elf_image::unikernel(elf_image::manifest_desc({{"storage", 1}, {"service", 2}}),
                                          elf_image::abi_desc(1, 2));
  // The manifest's devices come back with their types, along with the image's ABI target and
  // version. A non-ELF file or an artifact with nothing on disk gives no result.
  auto found = model::solo5_manifest(dir.path(), store(std::string(reinterpret_cast<const char*>(image.bytes.data()),
                                                                   image.bytes.size())));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.devices, (std::vector<solo5::Device>{{"storage", solo5::DeviceType::block_basic},
                                                              {"service", solo5::DeviceType::net_basic}}));
  EXPECT_EQ(found->second, (solo5::Abi{solo5::Target::hvt, 2}));

  EXPECT_FALSE(model::solo5_manifest(dir.path(), store("not an ELF file")));
  EXPECT_FALSE(model::solo5_manifest(dir.path(), representation::file{"bin/y", sha256("absent"), 6}));
}

class ModelDb : public dbtest::Database {
 protected:
  // Builds a user record whose only variable part is the restricted flag.
  representation::user_info info(bool restricted) const {
    return {"u", representation::Scrypt{"h", "s", {}}, restricted};
  }
};

TEST_F(ModelDb, UserAuthorizedAndBuildExists) {
  const auto granted = add_job("granted");
  add_job("other");
  const auto rita = add_user("rita");
  dbtest::value(db.exec(vardek_db::access_list::add, rita, granted));

  auto found = model::user("rita", db).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, rita);
  EXPECT_FALSE(model::user("nobody", db).value());

  struct Case {
    bool restricted;
    std::string job;
    bool allowed;
  };
  // An unrestricted user may upload to any job, even an unknown one; a restricted user only to
  // jobs on their access list.
  for (const auto& c : std::vector<Case>{{false, "granted", true}, {false, "unknown", true},
                                         {true, "granted", true},  {true, "other", false},
                                         {true, "unknown", false}})
    EXPECT_EQ(model::authorized(rita, info(c.restricted), c.job, db).value(), c.allowed)
        << c.restricted << " " << c.job;

  const auto added = add_build({.job = granted, .start = dbtest::at(19000, 0), .main_binary = dbtest::digest('a')});
  EXPECT_TRUE(model::build_exists(added.uuid, db).value());
  EXPECT_FALSE(model::build_exists(base::uuid_v4(), db).value());
}

TEST_F(ModelDb, ADatabaseFailureRollsBackAndRemovesTheStaging) {
  harness::TempDir data;
  // The trigger makes only the artifact named "boom" fail, partway through the insert, after the
  // job and build rows have been written.
  dbtest::value(db.exec_sql(
      "CREATE TRIGGER refuse AFTER INSERT ON build_artifact WHEN NEW.filepath = 'boom'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  vardek::exec e{
      .job = {.name = "job", .platform = "p", .script = "s"},
      .uuid = base::uuid_v4(),
      .console = {{0, "line"}},
      .start = dbtest::at(19000, 0),
      .finish = dbtest::at(19000, 60),
      .result = vardek::Exited{0},
      .data = {{"bin/x", "x"}, {"README.md", "readme"}, {"boom", "b"}},
  };
  auto r = model::add_build(data.path(), data.path(), builder, e, db);
  ASSERT_FALSE(r);
  EXPECT_NE(model::describe(r.error()).find("refused"), std::string::npos) << model::describe(r.error());
  // After the failure, neither the job nor the build is in the database, the staging area is empty
  // and no job directory exists.
  EXPECT_FALSE(dbtest::value(db.find_opt(vardek_db::job::get_id_by_name, std::string("job"))));
  EXPECT_FALSE(dbtest::value(db.find_opt(vardek_db::build::get_by_uuid, e.uuid)));
  EXPECT_TRUE(fs::is_empty(model::staging(data.path())));
  EXPECT_FALSE(fs::exists(fs::path(data.path()) / "job"));

  // The connection is usable again and the same record goes through.
  e.data.pop_back();
  ASSERT_TRUE(model::add_build(data.path(), data.path(), builder, e, db));
  EXPECT_TRUE(dbtest::value(db.find_opt(vardek_db::build::get_by_uuid, e.uuid)));
  EXPECT_EQ(harness::read_file(fs::path(data.path()) / "job" / base::to_string(e.uuid) / "console.txt"),
            "0.000s:line\n");
}

// The reserved name is rejected before anything is created, so the data directory stays empty.
TEST_F(ModelDb, BadJobNamesNeverReachTheDisk) {
  harness::TempDir data;
  vardek::exec e{.job = {.name = "_staging", .platform = "p", .script = "s"}, .uuid = base::uuid_v4()};
  auto r = model::add_build(data.path(), data.path(), builder, e, db);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::describe(r.error()), "error bad job name \"_staging\"");
  EXPECT_TRUE(fs::is_empty(data.path()));
}

}  // namespace
