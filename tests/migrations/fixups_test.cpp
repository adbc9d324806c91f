// The data fixups on small data directories at their versions: each changes
// exactly the rows and files it repairs, a second run finds nothing left,
// and a failure leaves the database as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "migrations/catalogue.hpp"
#include "migrations/steps/steps.hpp"
#include "migrations/run.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "tests/migrations/fixup_fixture.hpp"
#include "tests/migrations/schema.hpp"
#include "tests/support/elf_image.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/param_names.hpp"

namespace {

using fixup_fixture::Artifact;
using fixup_fixture::Build;
using fixup_fixture::uuid;
using ::testing::Contains;
using ::testing::EndsWith;
using Files = std::map<std::string, std::string>;

std::string text(const base::Uuid& u) { return base::to_string(u); }
// Digest as hex, compared with the lower(hex(sha256)) column that artifacts() selects.
std::string hex_digest(const std::string& contents) { return base::hex_encode(base::sha256(contents)); }

// A data directory at one version, and what the tests look at in it.
class Data {
 public:
  // Writes the fixture into a fresh temporary directory that is removed with the object. A fixture
  // failure throws out of the constructor.
  Data(std::int64_t version, const std::vector<Build>& builds) { fixup_fixture::write(dir_.path(), version, builds); }

  const std::string& path() const { return dir_.path(); }
  // Absolute form of a path relative to the data directory, as the fixups print it in logs and
  // errors.
  std::string full(const std::string& relative) const { return dir_ / relative; }

  // Runs the fixup as the tool does: "" when it committed, else the text
  // the tool prints after "Database error: ".
  std::string run(const migrations::Fixup& f) const {
    // Runs only the fixup's action against the directory, without the program's argument parsing
    // or printing.
    auto done = migrations::run_action(f.fixup, path());
    return done ? "" : model::error_text(done.error().error);
  }

  std::vector<std::string> rows(const std::string& sql) const {
    // A new connection for each query, so reads see only what the fixup committed. Each row comes
    // back as its columns joined by "|", with NULL spelled "NULL".
    auto conn = sqlite::Connection::open(vardek_db::database_path(path()), false);
    if (!conn) throw std::runtime_error(sqlite::describe(conn.error()));
    return schema_text::rows(**conn, sql);
  }
  // "id|build|filepath|localpath|size|digest" in id order.
  std::vector<std::string> artifacts() const {
    return rows("SELECT id, build, filepath, localpath, size, lower(hex(sha256)) FROM build_artifact ORDER BY id");
  }
  // "build id|main binary id" in id order.
  std::vector<std::string> main_binaries() const { return rows("SELECT id, main_binary FROM build ORDER BY id"); }
  std::string version() const { return rows("PRAGMA user_version").at(0); }

  // Relative path to contents for every data file, so both missing and changed files show up in
  // comparisons.
  Files files() const { return schema_text::data_files(path()); }
  // The database file's bytes: equal when nothing was committed.
  std::string database() const { return harness::read_file(vardek_db::database_path(path())); }

  // Runs the fixup again: it must succeed and change no byte.
  void expect_nothing_left(const migrations::Fixup& f) const {
    // Snapshots are taken before the second run, so any committed write or file change fails the
    // comparison.
    const std::string db = database();
    const Files before = files();
    EXPECT_EQ(run(f), "");
    EXPECT_EQ(database(), db) << f.name << " changed the database on its second run";
    EXPECT_EQ(files(), before) << f.name << " changed files on its second run";
  }

  // Runs the fixup, which must fail with that text and leave the database
  // as it was.
  void expect_failure(const migrations::Fixup& f, const std::string& error) const {
    // Equal bytes show that nothing was committed, though the fixup may already have touched
    // files. Tests compare files separately.
    const std::string db = database();
    EXPECT_EQ(run(f), error);
    EXPECT_EQ(database(), db) << f.name << " committed changes although it failed";
  }

 private:
  harness::TempDir dir_;
};

// What the fixup printed on standard output while the value lived.
class CaptureCout {
 public:
  // Swaps std::cout's buffer for out_'s and keeps the old one. The destructor puts it back;
  // copying is deleted so that happens exactly once.
  CaptureCout() : old_(std::cout.rdbuf(out_.rdbuf())) {}
  ~CaptureCout() { std::cout.rdbuf(old_); }
  CaptureCout(const CaptureCout&) = delete;
  CaptureCout& operator=(const CaptureCout&) = delete;
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* old_;
};

// An unstripped image: strip drops its .debug_info section.
std::string unstripped_image() {
  // An ELF image with a 64-byte .text and a 512-byte .debug_info of filler. Stripping removes the
  // larger section, so the result must be smaller.
  const auto image = elf_image::build({{".text", elf_image::Bytes(64, std::byte{0x90}), elf_image::sht_progbits},
                                       {".debug_info", elf_image::Bytes(512, std::byte{0x5a}), elf_image::sht_progbits}});
  return {reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size()};
}

// Every fixup's identifier follows the migrations it needs and precedes
// those that move the database away from its version: the catalogue keeps
// the date order of the identifiers.
TEST(Catalogue, KeepsFixupsAndMigrationsInDateOrder) {
  // Migrations contribute their identifier, and fixups their name without "fixup-", so both sort
  // as date strings. A letter suffix orders entries of the same day.
  std::vector<std::string> ids;
  for (const migrations::catalogue::Entry& e : migrations::catalogue::entries()) {
    if (const auto* m = std::get_if<migrations::Migration>(&e)) ids.push_back(m->identifier);
    else ids.push_back(std::get<migrations::Fixup>(e).name.substr(std::string_view("fixup-").size()));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << testing::PrintToString(ids);
  // Makes sure all seven fixups are in the catalogue, not only that the list is sorted.
  EXPECT_THAT(ids, testing::IsSupersetOf({"2021-03-08", "2021-07-07a", "2021-07-07b", "2021-07-07c", "2021-07-07d",
                                          "2021-07-12b", "2021-09-10"}));
}

// The description a user reads and the flag upgrade asks about agree.
TEST(Catalogue, AStepIsDestructiveExactlyWhenItsDescriptionSaysSo) {
  // Fails both when the flag is set without the marker and when the marker appears without the
  // flag.
  for (const migrations::Migration* m : migrations::catalogue::migrations())
    EXPECT_EQ(m->destructive, m->migrate_doc.find("(NB: destructive!!)") != std::string::npos) << m->identifier;
}

TEST(Catalogue, EveryFixupRunsAtTheVersionItDeclares) {
  // On an empty data directory at its declared version each fixup finds nothing to repair,
  // succeeds and leaves user_version as it was.
  for (const migrations::catalogue::Entry& e : migrations::catalogue::entries()) {
    const auto* f = std::get_if<migrations::Fixup>(&e);
    if (!f) continue;
    Data data(f->version, {});
    EXPECT_EQ(data.run(*f), "") << f->name;
    EXPECT_EQ(data.version(), std::to_string(f->version)) << f->name;
  }
}

// A fixup, reached through its accessor, paired with a version it is not declared for.
struct WrongVersion {
  const migrations::Fixup& (*fixup)();
  std::int64_t version;
};

class WrongVersionTest : public ::testing::TestWithParam<WrongVersion> {};

// Rows and files that every fixup would change at its own version.
const std::vector<Build> repairable = {
    {"alpha", uuid(1), 0, "bin/tool.deb",
     {{"bin/tool.deb", "PKG"}, {"tool.deb.debug", "DBG"}, {"bin/k.hvt", "K"}, {"pellux.deb", "P"}, {"./x", "X"},
      {"README.md", "R"}},
     {}, "alpha/c/script.txt", "alpha/c/console.txt"},
    {"beta", uuid(2), 0, "bin/k.hvt", {{"bin/k.hvt", "not an image"}}},
};

// Uses rows every fixup would change at its own version, so a refusal is the only reason nothing
// changes. The application_id in the message is the one the fixture stamps.
TEST_P(WrongVersionTest, RefusesAndChangesNothing) {
  const auto& [fixup, version] = GetParam();
  Data data(version, repairable);
  const Files files = data.files();
  data.expect_failure(fixup(), fmt::format("wrong version {{ application_id: 1234839235, user_version: {} }}", version));
  EXPECT_EQ(data.files(), files);
}

// Test names come from each fixup's name.
INSTANTIATE_TEST_SUITE_P(Fixups, WrongVersionTest,
                         testing::Values(WrongVersion{migrations::steps::m20210308::fixup, 12}, WrongVersion{migrations::steps::m20210707a::fixup, 13},
                                         WrongVersion{migrations::steps::m20210707b::fixup, 3}, WrongVersion{migrations::steps::m20210707c::fixup, 13},
                                         WrongVersion{migrations::steps::m20210707d::fixup, 14}, WrongVersion{migrations::steps::m20210712b::fixup, 12},
                                         WrongVersion{migrations::steps::m20210910::fixup, 13}),
                         test_support::param_names([](const WrongVersion& c) { return c.fixup().name; }));

TEST(Fixup20210308, RemovesSuccessfulBuildsWhoseMainBinaryIsNoneOfTheirArtifacts) {
  // Builds 1 and 5 succeeded and name a main binary that is none of their artifacts, so they are
  // removed. Build 3 failed (exit 1) and build 4 has no main binary, so both stay along with build
  // 2. That leaves build ids 2, 3 and 4.
  Data data(3, {
                   {"alpha", uuid(1), 0, "bin/gone.hvt", {{"opam-switch", "S1"}}, {{"build-environment", "E1"}}},
                   {"alpha", uuid(2), 0, "bin/a.hvt", {{"bin/a.hvt", "A"}}, {{"build-environment", "E2"}}},
                   {"beta", uuid(3), 1, "bin/gone.hvt", {{"opam-switch", "S3"}}},  // failed
                   {"beta", uuid(4), 0, std::nullopt, {{"opam-switch", "S4"}}},    // without a binary
                   {"beta", uuid(5), 0, "bin/b.hvt", {{"bin/other.hvt", "O"}}, {{"system-packages", "P5"}}},
               });
  const Files files = data.files();
  std::string printed;
  {
    // Scoped so that std::cout is restored before the assertions below print anything.
    CaptureCout out;
    ASSERT_EQ(data.run(migrations::steps::m20210308::fixup()), "");
    printed = out.text();
  }
  // One pair of lines per removed build, naming its uuid and its folder <datadir>/<job>/<uuid>.
  EXPECT_EQ(printed, fmt::format("Removing job {0}.\nPlease clean up data files in {1}/alpha/{0}\n"
                                 "Removing job {2}.\nPlease clean up data files in {1}/beta/{2}\n",
                                 text(uuid(1)), data.path(), text(uuid(5))));
  EXPECT_EQ(data.rows("SELECT id, main_binary FROM build ORDER BY id"),
            (std::vector<std::string>{"2|bin/a.hvt", "3|bin/gone.hvt", "4|NULL"}));
  // No artifact or input row names a removed build.
  EXPECT_EQ(data.rows("SELECT build, filepath FROM build_artifact ORDER BY id"),
            (std::vector<std::string>{"2|bin/a.hvt", "3|opam-switch", "4|opam-switch"}));
  EXPECT_EQ(data.rows("SELECT build, filepath FROM build_file ORDER BY id"),
            std::vector<std::string>{"2|build-environment"});
  EXPECT_EQ(data.version(), "3");
  EXPECT_EQ(data.files(), files) << "the files are left for the operator";

  // The second run must print nothing, since no build is left to remove.
  CaptureCout again;
  data.expect_nothing_left(migrations::steps::m20210308::fixup());
  EXPECT_EQ(again.text(), "");
}

TEST(Fixup20210707a, RemovesPelluxPackagesAndTheirFiles) {
  const Build alpha{"alpha", uuid(1), 0, "bin/tool.deb",
                    {{"bin/tool.deb", "DEB"}, {"pellux.deb", "P1"}, {"pellux.txz", "P2", false}, {"docs/pellux.deb", "D"}}};
  const Build beta{"beta", uuid(2), 0, std::nullopt, {{"pellux.deb", "P3"}}};
  Data data(12, {alpha, beta});
  Files files = data.files();
  const auto before = data.artifacts();

  ASSERT_EQ(data.run(migrations::steps::m20210707a::fixup()), "");
  EXPECT_EQ(data.artifacts(), (std::vector<std::string>{before[0], before[3]}));
  // Removing rows leaves alpha's main binary at artifact 1; beta still has none.
  EXPECT_EQ(data.main_binaries(), (std::vector<std::string>{"1|1", "2|NULL"}));
  // Only files that existed are erased; pellux.txz was never written.
  files.erase(fixup_fixture::localpath(alpha, "pellux.deb"));
  files.erase(fixup_fixture::localpath(beta, "pellux.deb"));
  EXPECT_EQ(data.files(), files);
  EXPECT_EQ(data.version(), "12");

  data.expect_nothing_left(migrations::steps::m20210707a::fixup());
}

// Artifact ids 1 (package, the main binary), 2 (debug package) and 3 (opam-switch).
const Build debian{"deb", uuid(1), 0, "bin/tool.deb",
                   {{"bin/tool.deb", "PACKAGE WITHOUT SYMBOLS"}, {"tool.deb.debug", "PACKAGE"}, {"opam-switch", "S"}}};

TEST(Fixup20210707b, TheDebugPackageReplacesThePackageAndBecomesTheMainBinary) {
  const Build other{"deb", uuid(2), 0, "bin/other.deb", {{"bin/other.deb", "OTHER"}}};
  // other gets build id 2 and artifact id 4, which is its main binary.
  Data data(12, {debian, other});
  Files files = data.files();
  const auto before = data.artifacts();
  test_support::LogCapture log({&migrations::log_source()});

  ASSERT_EQ(data.run(migrations::steps::m20210707b::fixup()), "");
  const std::string package = fixup_fixture::localpath(debian, "bin/tool.deb");
  const std::string debug = fixup_fixture::localpath(debian, "tool.deb.debug");
  // Row 1 is gone. Row 2, the debug package, takes filepath "./bin/tool.deb" and the package's
  // localpath, with size 7 and the digest of "PACKAGE". Rows 3 and 4 are unchanged.
  EXPECT_EQ(data.artifacts(), (std::vector<std::string>{fmt::format("2|1|./bin/tool.deb|{}|7|{}", package,
                                                                    hex_digest("PACKAGE")),
                                                        before[2], before[3]}));
  // Build 1's main binary now points at row 2; build 2 is untouched.
  EXPECT_EQ(data.main_binaries(), (std::vector<std::string>{"1|2", "2|4"}));
  // On disk the debug file's contents now sit at the package path, and the debug path is gone.
  files[package] = files.at(debug);
  files.erase(debug);
  EXPECT_EQ(data.files(), files);
  EXPECT_THAT(log.lines(), Contains(EndsWith("deleting " + package)));
  EXPECT_THAT(log.lines(), Contains(EndsWith(fmt::format("renaming {} to {}", data.full(debug), data.full(package)))));

  data.expect_nothing_left(migrations::steps::m20210707b::fixup());
}

TEST(Fixup20210707b, ABuildWithoutMainBinaryStopsWithTheDecodingError) {
  // The fixup reads main_binary as an integer, so a build with none stops it with the decoding
  // error before anything is committed.
  Data data(12, {{"deb", uuid(1), 0, std::nullopt, {{"tool.deb.debug", "PACKAGE"}}}});
  const Files files = data.files();
  data.expect_failure(migrations::steps::m20210707b::fixup(),
                      "column 0: expected integer, found null (query: SELECT main_binary FROM build WHERE id = ?)");
  EXPECT_EQ(data.files(), files);
}

// A missing package file is found before any file changes: the package it
// was to replace stays, with its row.
TEST(Fixup20210707b, AMissingPackageFileStopsTheFixupBeforeAnyFileChanges) {
  // The debug package's row stays but its file is absent, so the rename fails. The package file is
  // still in place afterwards.
  Build missing = debian;
  missing.artifacts[1].on_disk = false;
  Data data(12, {missing});
  const Files files = data.files();
  const std::string package = fixup_fixture::localpath(debian, "bin/tool.deb");
  data.expect_failure(migrations::steps::m20210707b::fixup(),
                      fmt::format("rename {} to {}: No such file or directory",
                                  data.full(fixup_fixture::localpath(debian, "tool.deb.debug")), data.full(package)));
  EXPECT_EQ(data.files(), files);
}

// The main binary is the debug package itself: it moves, and is not
// deleted on the way.
TEST(Fixup20210707b, ADebugPackageThatIsTheMainBinaryMovesAndIsKept) {
  // The debug package is both artifact 1 and the main binary. It keeps id 1 and is renamed, rather
  // than deleted as a replaced package would be.
  const Build self{"deb", uuid(1), 0, "tool.deb.debug", {{"tool.deb.debug", "PACKAGE"}, {"opam-switch", "S"}}};
  Data data(12, {self});
  Files files = data.files();
  const std::string debug = fixup_fixture::localpath(self, "tool.deb.debug");
  const std::string moved = fixup_fixture::localpath(self, "bin/tool.deb");

  ASSERT_EQ(data.run(migrations::steps::m20210707b::fixup()), "");
  EXPECT_EQ(data.rows("SELECT id, filepath, localpath FROM build_artifact ORDER BY id"),
            (std::vector<std::string>{"1|./bin/tool.deb|" + moved, "2|opam-switch|" +
                                                                      fixup_fixture::localpath(self, "opam-switch")}));
  EXPECT_EQ(data.main_binaries(), std::vector<std::string>{"1|1"});
  files[moved] = files.at(debug);
  files.erase(debug);
  EXPECT_EQ(data.files(), files);

  data.expect_nothing_left(migrations::steps::m20210707b::fixup());
}

// A stored path that leaves the data directory stops each fixup that
// touches files before it changes anything, naming the row and the path.
TEST(Fixups, AStoredPathOutsideTheDataDirectoryStopsTheFixupBeforeAnyChange) {
  struct Case {
    const migrations::Fixup& fixup;
    std::int64_t version;
    Build build;
    // The localpath of this artifact is overwritten with a path outside the data directory.
    std::string filepath;  // the artifact whose localpath is spoilt
  };
  const std::vector<Case> cases = {
      {migrations::steps::m20210707a::fixup(), 12, {"j", uuid(1), 0, "bin/a", {{"bin/a", "A"}, {"pellux.deb", "P"}, {"pellux.txz", "Q"}}},
       "pellux.txz"},
      {migrations::steps::m20210707b::fixup(), 12, debian, "tool.deb.debug"},
      {migrations::steps::m20210707b::fixup(), 12, debian, "bin/tool.deb"},
      {migrations::steps::m20210707c::fixup(), 12, {"j", uuid(1), 0, "bin/k.hvt", {{"bin/k.hvt", unstripped_image()}}}, "bin/k.hvt"},
      {migrations::steps::m20210712b::fixup(), 13, {"j", uuid(1), 0, "bin/a", {{"bin/a", "A"}, {"README.md", "R"}, {"x.build-hashes", "H"}}},
       "x.build-hashes"},
  };
  // A path that climbs out with "..", an absolute path, and one that first enters a folder and
  // then climbs out of it.
  for (const std::string outside : {"../../outside", "/etc/passwd", "j/../../x"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.fixup.name + " " + c.filepath + " " + outside);
      Data data(c.version, {c.build});
      // RETURNING yields the id of the changed row through rows(). Each case names exactly one
      // artifact.
      const auto spoilt = data.rows(
          fmt::format("UPDATE build_artifact SET localpath = '{}' WHERE filepath = '{}' RETURNING id", outside, c.filepath));
      ASSERT_EQ(spoilt.size(), 1u);
      const Files files = data.files();
      // The message names the spoilt artifact's id and build id 1, the only build in the fixture.
      data.expect_failure(c.fixup, fmt::format("artifact id {} of build id 1: \"{}\" is not a path inside the data "
                                               "directory",
                                               spoilt[0], outside));
      EXPECT_EQ(data.files(), files);
    }
  }
}

TEST(Fixup20210707c, StripsUnikernelImagesAndKeepsTheUnstrippedCopyAsDebugArtifact) {
  const std::string image = unstripped_image();
  // Build 1 is stripped. Build 2 already has its .debug artifact and is left alone. Build 3 is not
  // a unikernel image and stays. Build 4, a .xen image, is stripped. Together they hold artifact
  // ids 1 to 6.
  const Build hvt{"uni", uuid(1), 0, "bin/k.hvt", {{"bin/k.hvt", image}, {"opam-switch", "S"}}};
  const Build done{"uni", uuid(2), 0, "bin/k.hvt", {{"bin/k.hvt", image}, {"./k.hvt.debug", image}}};
  const Build deb{"pkg", uuid(3), 0, "bin/tool.deb", {{"bin/tool.deb", image}}};
  const Build xen{"xen", uuid(4), 0, "bin/x.xen", {{"bin/x.xen", image}}};
  Data data(12, {hvt, done, deb, xen});
  Files files = data.files();
  const auto before = data.artifacts();

  ASSERT_EQ(data.run(migrations::steps::m20210707c::fixup()), "");
  const Files after = data.files();
  // The stripped image is smaller but still an ELF file. The same input gives the same output for
  // the .xen build.
  const std::string stripped = after.at(fixup_fixture::localpath(hvt, "bin/k.hvt"));
  ASSERT_LT(stripped.size(), image.size());
  ASSERT_TRUE(stripped.starts_with("\x7F" "ELF"));
  EXPECT_EQ(after.at(fixup_fixture::localpath(xen, "bin/x.xen")), stripped);

  // The old rows (ids up to 6) describe the unstripped copies; the stripped
  // images get new rows.
  const auto row = [&](const char* old, int build, const Build& b, const std::string& filepath, const std::string& local,
                       const std::string& contents) {
    return fmt::format("{}|{}|{}|{}|{}|{}", old, build, filepath, fixup_fixture::localpath(b, local), contents.size(),
                       hex_digest(contents));
  };
  // The old image row becomes the ".debug" artifact, keeping the unstripped contents, with a new
  // file name without "./". The stripped image gets a new row with an id above 6.
  EXPECT_EQ(data.rows("SELECT id <= 6, build, filepath, localpath, size, lower(hex(sha256)) FROM build_artifact "
                      "ORDER BY build, filepath"),
            (std::vector<std::string>{
                row("1", 1, hvt, "./k.hvt.debug", "k.hvt.debug", image),
                row("0", 1, hvt, "bin/k.hvt", "bin/k.hvt", stripped),
                row("1", 1, hvt, "opam-switch", "opam-switch", "S"),
                row("1", 2, done, "./k.hvt.debug", "./k.hvt.debug", image),
                row("1", 2, done, "bin/k.hvt", "bin/k.hvt", image),
                row("1", 3, deb, "bin/tool.deb", "bin/tool.deb", image),
                row("1", 4, xen, "./x.xen.debug", "x.xen.debug", image),
                row("0", 4, xen, "bin/x.xen", "bin/x.xen", stripped),
            }));
  // The main binary follows the stripped image to its new row for builds 1 and 4. Builds 2 and 3
  // keep their old rows.
  EXPECT_EQ(data.rows("SELECT b.id, a.filepath, a.id > 6 FROM build b JOIN build_artifact a ON a.id = b.main_binary "
                      "ORDER BY b.id"),
            (std::vector<std::string>{"1|bin/k.hvt|1", "2|bin/k.hvt|0", "3|bin/tool.deb|0", "4|bin/x.xen|1"}));
  // New debug copies appear beside the images, and the images themselves are replaced by the
  // stripped bytes.
  files[fixup_fixture::localpath(hvt, "k.hvt.debug")] = image;
  files[fixup_fixture::localpath(hvt, "bin/k.hvt")] = stripped;
  files[fixup_fixture::localpath(xen, "x.xen.debug")] = image;
  files[fixup_fixture::localpath(xen, "bin/x.xen")] = stripped;
  EXPECT_EQ(after, files);

  // Every image has its .debug artifact now.
  data.expect_nothing_left(migrations::steps::m20210707c::fixup());
}

// A failing cp or strip names the command line and its exit status; the
// copies made so far stay.
TEST(Fixup20210707c, AFailingCommandStopsTheFixup) {
  struct Case {
    Artifact image;
    // copied says whether cp made the debug copy before the failure.
    std::string command;  // the failing command line, {0} the data directory
    bool copied;
  };
  const std::string local = "uni/" + text(uuid(1)) + "/output/";
  for (const Case& c : {
           // "no image" copies fine, then fails in strip. A missing file already fails in cp, so
           // no copy is made.
           Case{{"bin/k.hvt", "no image"}, "strip {0}/" + local + "bin/k.hvt", true},
           Case{{"bin/k.hvt", "missing", false}, "cp {0}/" + local + "bin/k.hvt {0}/" + local + "k.hvt.debug", false},
       }) {
    SCOPED_TRACE(c.command);
    Data data(12, {{"uni", uuid(1), 0, "bin/k.hvt", {c.image}}});
    Files files = data.files();
    // fmt::runtime is needed because the format string is built at run time. {0} becomes the data
    // directory.
    data.expect_failure(migrations::steps::m20210707c::fixup(), fmt::format(fmt::runtime(c.command + " failed: exited with 1"), data.path()));
    // The copy made before strip failed stays on disk; the expectation includes it.
    if (c.copied) files[local + "k.hvt.debug"] = c.image.contents;
    EXPECT_EQ(data.files(), files);
  }
}

TEST(Fixup20210707d, DropsALeadingDotSegmentFromFilepaths) {
  // Only a leading "./" is dropped. "docs/./x" and "x/./y" stay as they are, and localpaths, files
  // and main-binary ids are unchanged.
  Data data(12, {{"alpha", uuid(1), 0, "./bin/tool.deb", {{"./bin/tool.deb", "T"}, {"./README.md", "R"}, {"docs/./x", "X"}}},
                 {"beta", uuid(2), 0, "bin/tool.deb", {{"bin/tool.deb", "T"}, {"x/./y", "Y"}}}});
  const Files files = data.files();
  const auto localpaths = data.rows("SELECT localpath FROM build_artifact ORDER BY id");

  ASSERT_EQ(data.run(migrations::steps::m20210707d::fixup()), "");
  EXPECT_EQ(data.rows("SELECT id, build, filepath FROM build_artifact ORDER BY id"),
            (std::vector<std::string>{"1|1|bin/tool.deb", "2|1|README.md", "3|1|docs/./x", "4|2|bin/tool.deb",
                                      "5|2|x/./y"}));
  EXPECT_EQ(data.rows("SELECT localpath FROM build_artifact ORDER BY id"), localpaths);
  EXPECT_EQ(data.main_binaries(), (std::vector<std::string>{"1|1", "2|4"}));
  EXPECT_EQ(data.files(), files);

  data.expect_nothing_left(migrations::steps::m20210707d::fixup());
}

TEST(Fixup20210712b, RemovesBuildHashesAndReadmesWithTheirFiles) {
  // README.md and alpha.build-hashes lose their rows and files. docs/README.md loses its row
  // though its file never existed. README.txt and a bare "build-hashes" stay, leaving artifacts 1,
  // 5 and 6.
  const Build b{"alpha", uuid(1), 0, "bin/a.hvt",
                {{"bin/a.hvt", "A"}, {"README.md", "R"}, {"alpha.build-hashes", "H"}, {"docs/README.md", "D", false},
                 {"README.txt", "T"}, {"build-hashes", "B"}}};
  Data data(13, {b});
  Files files = data.files();
  const auto before = data.artifacts();

  ASSERT_EQ(data.run(migrations::steps::m20210712b::fixup()), "");
  EXPECT_EQ(data.artifacts(), (std::vector<std::string>{before[0], before[4], before[5]}));
  EXPECT_EQ(data.main_binaries(), std::vector<std::string>{"1|1"});
  files.erase(fixup_fixture::localpath(b, "README.md"));
  files.erase(fixup_fixture::localpath(b, "alpha.build-hashes"));
  EXPECT_EQ(data.files(), files);
  EXPECT_EQ(data.version(), "13");

  data.expect_nothing_left(migrations::steps::m20210712b::fixup());
}

TEST(Fixup20210910, SwapsConsoleAndScriptOfMixedUpBuildsOnly) {
  // Build 1 has console and script swapped and is fixed. Build 2 uses the fixture defaults. Build
  // 3 names script.txt in both places and is left as it is.
  Data data(14, {{"alpha", uuid(1), 0, std::nullopt, {}, {}, "alpha/u1/script.txt", "alpha/u1/console.txt"},
                 {"alpha", uuid(2)},
                 {"beta", uuid(3), 0, std::nullopt, {}, {}, "beta/u3/script.txt", "beta/u3/script.txt"}});
  const std::string second = "alpha/" + text(uuid(2));

  ASSERT_EQ(data.run(migrations::steps::m20210910::fixup()), "");
  EXPECT_EQ(data.rows("SELECT id, console, script FROM build ORDER BY id"),
            (std::vector<std::string>{"1|alpha/u1/console.txt|alpha/u1/script.txt",
                                      "2|" + second + "/console.txt|" + second + "/script.txt",
                                      "3|beta/u3/script.txt|beta/u3/script.txt"}));
  EXPECT_EQ(data.version(), "14");

  data.expect_nothing_left(migrations::steps::m20210910::fixup());
}

// The program itself: what it prints on each stream and its exit status.
TEST(Program, ReportsAWrongVersionWithStatus2AndPrintsRemovedBuilds) {
  const std::string program = harness::binary("vardek-migrations");
  // Unlike the tool helper, harness::run is called directly here. --datadir names the directory
  // explicitly.
  Data wrong(13, repairable);
  const std::string db = wrong.database();
  auto refused = harness::run({program, "fixup-2021-07-07a", "--datadir", wrong.path()});
  EXPECT_EQ(refused.status, 2);
  // The program prints the error on standard error with status 2 and writes nothing to standard
  // output.
  EXPECT_EQ(refused.err, "Database error: wrong version { application_id: 1234839235, user_version: 13 }\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(wrong.database(), db);

  // A single successful build whose main binary names no artifact. Removing it leaves the build
  // table empty.
  Data broken(3, {{"alpha", uuid(1), 0, "bin/gone.hvt"}});
  auto removed = harness::run({program, "fixup-2021-03-08", "--datadir", broken.path()});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, fmt::format("Removing job {0}.\nPlease clean up data files in {1}/alpha/{0}\n",
                                     text(uuid(1)), broken.path()));
  EXPECT_EQ(broken.rows("SELECT count(*) FROM build"), std::vector<std::string>{"0"});
}

}  // namespace
