/*
 * Tests for the files module: the descriptor-owning UniqueFd, whole-file reads and writes, atomic
 * replacement, directory creation, renames that refuse or allow overwriting, removal, listing and
 * a write watch. Most tests build a tree in a harness::TempDir, call one operation, then check
 * contents, modes, sorted listings and exact error strings of the form "operation path: reason".
 * Several compare the lowest free descriptor before and after to catch a leaked descriptor. Some
 * change process-wide state (umask, signal dispositions, the file size limit) and put it back
 * before the test ends.
 */
#include "platform/fs/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/harness.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The lowest free descriptor number: unchanged after an operation that
// closed everything it opened.
int lowest_free_descriptor() {
  // open returns the lowest unused number, so closing it at once and returning that number probes
  // the descriptor table without changing it; O_CLOEXEC keeps the probe out of any child started
  // meanwhile.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /dev/null");
  ::close(fd);
  return fd;
}

// F_GETFD returns -1 when the number is not an open descriptor, so this tells open from closed
// without changing the descriptor's flags.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

template <typename T>
std::string error_of(const files::Result<T>& r) {
  // Turns either outcome into a string so that error cases can sit in one table and be compared
  // with EXPECT_EQ; a success shows as a marker that no expected message equals.
  return r ? "(no error)" : r.error();
}

// Bytes of every value, NULs included, in a pattern that does not repeat
// at any power-of-two stride.
std::string binary(std::size_t n) {
  std::string s(n, '\0');
  // Worked values: i=1 gives 7, i=37 gives 259%256=3, i=251 gives (1757+1)%256=222; the i/251 term
  // shifts the sequence every 251 bytes, so it does not simply repeat every 256.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

std::vector<std::string> sorted_entries(const std::string& dir) {
  // Throws instead of asserting so it can be called inside EXPECT_EQ; sorting removes any
  // dependence on the order the directory yields entries.
  auto names = files::list_directory(dir);
  if (!names) throw std::runtime_error(names.error());
  std::sort(names->begin(), names->end());
  return *names;
}

std::string mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "(missing)";
  // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
  // bits, printed in octal so tests compare with strings like "640".
  return fmt::format("{:o}", st.st_mode & 07777);
}

// Sets the umask for one test and puts the previous one back.
class Umask {
 public:
  // umask returns the mask it replaced; the destructor restores that mask so later tests see the
  // process's previous setting.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(Files, WriteAndReadRoundTrips) {
  harness::TempDir dir;
  const std::string path = dir / "file";
  // Each case overwrites the previous, longer one: a leftover tail would show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"binary with NULs, over 1 MiB", binary((1 << 20) + 4099)},
      {"text", "hello\nworld\n"},
      {"empty", ""},
  };
  // Taken once before the loop, so descriptors opened by every case's reads, open and replace are
  // checked together at the end.
  const int free_fd = lowest_free_descriptor();
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(files::write_file(path, data)) << name;
    auto by_path = files::read_all(path);
    ASSERT_TRUE(by_path) << by_path.error();
    // EXPECT_TRUE on the comparison, instead of EXPECT_EQ, keeps a mismatch in the megabyte case
    // from printing both whole strings; only the size read is shown.
    EXPECT_TRUE(*by_path == data) << by_path->size() << " bytes read";

    // Reading through an already open descriptor is a separate overload from reading by path; both
    // must give identical bytes.
    auto fd = files::open_read(path);
    ASSERT_TRUE(fd) << fd.error();
    auto by_fd = files::read_all(*fd);
    ASSERT_TRUE(by_fd) << by_fd.error();
    EXPECT_TRUE(*by_fd == data);

    // Appending one byte makes the replacement differ from what is on disk, so the read afterwards
    // proves the new contents took the old file's place.
    ASSERT_TRUE(files::replace_file(path, data + "!"));
    EXPECT_EQ(files::read_all(path).value_or("(failed)"), data + "!");
  }
  EXPECT_EQ(lowest_free_descriptor(), free_fd) << "a descriptor was left open";
}

TEST(Files, ReadsFilesWhoseSizeIsNotKnownOrNotAccurate) {
  // A pipe has no size: the buffer must grow well past its first allotment.
  int ends[2];
  // O_CLOEXEC keeps both ends from being inherited by a child process, which would hold the write
  // end open and delay the reader's end of file.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  files::UniqueFd reader(ends[0]);
  const std::string sent = binary(700 * 1024);
  // The write end is moved into the lambda, so it closes when the thread's copy of the lambda is
  // destroyed after write_all returns; that close is what gives read_all its end of file. Writing
  // from a second thread lets the writer block on a full pipe while read_all drains it.
  std::thread writer([&, fd = files::UniqueFd(ends[1])] { EXPECT_TRUE(files::write_all(fd.get(), sent)); });
  auto got = files::read_all(reader);
  // Should the read stop early, closing the pipe lets the writer fail
  // (EPIPE, with the signal ignored) instead of blocking the join.
  auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  // Assigning an empty UniqueFd closes the read end before the join, so a writer still blocked on
  // a full pipe is woken.
  reader = files::UniqueFd();
  writer.join();
  // The previous SIGPIPE disposition is restored only after the join, when no write can still
  // raise the signal.
  std::signal(SIGPIPE, previous_sigpipe);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == sent) << got->size() << " of " << sent.size() << " bytes";

  // Files in /proc report a size of 0 and still have contents.
  auto status = files::read_all("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  // Only a known line is checked, since the rest of the file varies by process.
  EXPECT_THAT(*status, HasSubstr("\nPid:\t"));

  // A descriptor already part-way through its file yields less than the
  // file's size: only the rest.
  harness::TempDir dir;
  harness::write_file(dir / "f", "0123456789");
  auto fd = files::open_read(dir / "f");
  ASSERT_TRUE(fd);
  char skipped[4];
  // Consumes four bytes so the descriptor's offset is 4; read_all must read from the current
  // offset, giving the six remaining bytes "456789".
  ASSERT_EQ(::read(fd->get(), skipped, sizeof skipped), 4);
  EXPECT_EQ(files::read_all(*fd).value_or("(failed)"), "456789");
}

TEST(Files, ErrorsNameTheOperationThePathAndTheReason) {
  harness::TempDir dir;
  const std::string d = dir.path();
  harness::write_file(dir / "file", "x");
  // A descriptor opened only for reading makes write_all fail with EBADF, which supplies the
  // write-error case below.
  auto read_only = files::open_read(dir / "file");
  ASSERT_TRUE(read_only);
  // Taken after read_only is open, so that descriptor is not mistaken for a leak at the end.
  const int free_fd = lowest_free_descriptor();
  // Every call runs while the table is built, before any comparison. The expected strings show
  // which step fails: reading a directory gets past open and fails at read, and write_all names
  // the descriptor number, having no path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {error_of(files::open_read(dir / "missing")), "open " + d + "/missing: No such file or directory"},
      {error_of(files::read_all(dir / "missing")), "open " + d + "/missing: No such file or directory"},
      {error_of(files::read_all(d)), "read " + d + ": Is a directory"},
      {error_of(files::write_file(dir / "none/x", "data")), "open " + d + "/none/x: No such file or directory"},
      {error_of(files::write_file(d, "data")), "open " + d + ": Is a directory"},
      {error_of(files::write_all(read_only->get(), "data")),
       fmt::format("write descriptor {}: Bad file descriptor", read_only->get())},
      {error_of(files::list_directory(dir / "missing")), "opendir " + d + "/missing: No such file or directory"},
      {error_of(files::list_directory(dir / "file")), "opendir " + d + "/file: Not a directory"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  EXPECT_EQ(lowest_free_descriptor(), free_fd) << "a failing call left a descriptor open";
}

TEST(UniqueFd, OwnsExactlyOneDescriptorAtATime) {
  // A default-constructed UniqueFd holds -1 and is false in a boolean context.
  auto open_null = [] { return files::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };
  EXPECT_FALSE(files::UniqueFd());
  EXPECT_EQ(files::UniqueFd().get(), -1);

  int raw = -1;
  {
    files::UniqueFd a = open_null();
    raw = a.get();
    ASSERT_TRUE(a);
    // Moving transfers the number and leaves the source empty, so only b closes raw.
    files::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  // Leaving the scope destroys b, which holds raw, and the empty a; raw being closed shows that
  // the owner's destructor closed it.
  EXPECT_FALSE(is_open(raw)) << "the destructor closes";

  files::UniqueFd target = open_null();
  const int replaced = target.get();
  files::UniqueFd source = open_null();
  const int kept = source.get();
  // Move assignment must close the descriptor target held before taking over source's.
  target = std::move(source);
  EXPECT_FALSE(is_open(replaced)) << "assignment closes the descriptor it replaces";
  EXPECT_EQ(target.get(), kept);
  EXPECT_TRUE(is_open(kept));

  // release gives up ownership without closing and leaves target empty; the caller closes it
  // afterwards.
  const int released = target.release();
  EXPECT_EQ(released, kept);
  EXPECT_FALSE(target);
  EXPECT_TRUE(is_open(released)) << "release hands the descriptor over";
  ::close(released);
}

TEST(ReplaceFile, ReplacesWithTheRequestedModeAndLeavesNoTemporary) {
  harness::TempDir dir;
  // A fixed umask makes the expected modes independent of the environment; 022 clears no bit of
  // 0640, so the explicit mode shows unchanged.
  Umask umask(022);
  const std::string path = dir / "target";
  ASSERT_TRUE(files::replace_file(path, "first\n", 0640));  // creates
  EXPECT_EQ(mode_of(path), "640");
  // No mode is passed here, so the new file does not keep the 0640 of the file it replaces.
  ASSERT_TRUE(files::replace_file(path, "second\n"));  // replaces
  EXPECT_EQ(files::read_all(path).value_or("(failed)"), "second\n");
  EXPECT_EQ(mode_of(path), "644") << "the default mode goes through the umask";
  // Only the target remains: no temporary name is left beside it.
  EXPECT_EQ(sorted_entries(dir.path()), std::vector<std::string>{"target"});
}

TEST(ReplaceFile, AFailureRemovesTheTemporaryAndKeepsTheOldContents) {
  harness::TempDir dir;
  const std::string d = dir.path();
  harness::write_file(dir / "target", "old\n");
  harness::write_file(dir / "file", "a file, not a directory\n");
  ASSERT_TRUE(files::make_directories(dir / "sub"));
  harness::write_file(dir / "sub/inside", "kept\n");

  // before and after default to doing nothing; only the write-failure case uses them.
  struct Case {
    std::string name;
    std::string path;
    std::string error;  // a regular expression
    std::function<void()> before = [] {};
    std::function<void()> after = [] {};
  };
  // Saved before the table so that the write-failure case's after() can restore the caller's
  // limit.
  rlimit previous_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  // The regexes show the temporary is named by a dot, the target's base name, a dot and six
  // characters from [A-Za-z0-9], in the target's own directory.
  const std::vector<Case> cases = {
      // The temporary is written, then cannot take the place of a directory.
      {"target is a directory", dir / "sub", "rename " + d + "/\\.sub\\.[A-Za-z0-9]{6} to " + d + "/sub: Is a directory"},
      // The temporary cannot even be created.
      {"parent is a file", dir / "file/target", "open " + d + "/file/\\.target\\.[A-Za-z0-9]{6}: Not a directory"},
      {"parent is missing", dir / "none/target",
       "open " + d + "/none/\\.target\\.[A-Za-z0-9]{6}: No such file or directory"},
      // A write that fails half-way (the file size limit stands in for a
      // full disk).
      {"write fails", dir / "target", "write " + d + "/\\.target\\.[A-Za-z0-9]{6}: File too large",
       [] {
         // With SIGXFSZ ignored, passing RLIMIT_FSIZE makes write fail with EFBIG ("File too
         // large") instead of killing the process; the 64 KiB soft limit is below the 256 KiB
         // body, so writing stops part-way after the temporary exists.
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit small{64 * 1024, RLIM_INFINITY};
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &previous_limit);
         std::signal(SIGXFSZ, SIG_DFL);
       }},
  };
  const auto entries_before = sorted_entries(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto r = files::replace_file(c.path, binary(256 * 1024));
    // after() runs before any ASSERT, so a failed assertion cannot leave the small limit or the
    // ignored signal in place.
    c.after();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), MatchesRegex(c.error));
    // The listings of dir and of sub, and both files, are checked after every case, so one case's
    // leftover temporary or damage shows under that case's trace.
    EXPECT_EQ(sorted_entries(d), entries_before) << "a temporary was left behind";
    EXPECT_EQ(sorted_entries(dir / "sub"), std::vector<std::string>{"inside"});
    EXPECT_EQ(harness::read_file(dir / "target"), "old\n");
    EXPECT_EQ(harness::read_file(dir / "sub/inside"), "kept\n");
  }
}

TEST(MakeDirectories, CreatesWhatIsMissingAndRefusesWhatIsInTheWay) {
  harness::TempDir dir;
  const std::string d = dir.path();
  harness::write_file(dir / "file", "x");
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  // A relative link target resolves against the link's directory, so link points at real.
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);

  struct Case {
    std::string path;
    std::string error;  // empty: succeeds and the path is a directory
  };
  // Repeated, trailing-slash, doubled-slash and dot forms, a path through the link and an existing
  // directory all succeed. A file in the way fails at that component, and the empty path is quoted
  // in the message.
  const std::vector<Case> cases = {
      {dir / "a/b/c", ""},
      {dir / "a/b/c", ""},  // all there already
      {dir / "a/b/c/", ""},
      {dir / "a//b/./d", ""},
      {dir / "link/e", ""},  // through a link to a directory
      {d, ""},
      {dir / "file", "mkdir " + d + "/file: Not a directory"},
      {dir / "file/x/y", "mkdir " + d + "/file: Not a directory"},
      {"", "mkdir \"\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = files::make_directories(c.path);
    EXPECT_EQ(r ? "" : r.error(), c.error);
    if (c.error.empty()) {
      struct stat st {};
      EXPECT_TRUE(::stat(c.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }
  }
  // a//b/./d named the same directory as a/b, so a/b holds just c and d.
  EXPECT_EQ(sorted_entries(dir / "a/b"), (std::vector<std::string>{"c", "d"}));
  // The directory made through the link is inside real.
  EXPECT_EQ(sorted_entries(dir / "real"), std::vector<std::string>{"e"});
  EXPECT_EQ(harness::read_file(dir / "file"), "x");

  // With umask 0 the requested 0700 reaches the disk unchanged, so checking both levels shows the
  // mode applies to each directory created, not only the last.
  Umask umask(0);
  ASSERT_TRUE(files::make_directories(dir / "private/inner", 0700));
  EXPECT_EQ(mode_of(dir / "private"), "700");
  EXPECT_EQ(mode_of(dir / "private/inner"), "700");
}

// Both the kernel's operation and the fallback used where a file system
// lacks it must behave the same for files.
TEST(RenameNoreplace, MovesOnlyOntoAFreeName) {
  using Rename = files::Result<void> (*)(const std::string&, const std::string&);
  // Both functions run through the same function-pointer type, so each must give the same results
  // and the same error text.
  for (auto [name, rename] : {std::pair<const char*, Rename>{"renameat2", &files::rename_noreplace},
                              std::pair<const char*, Rename>{"link and unlink", &files::rename_noreplace_fallback}}) {
    SCOPED_TRACE(name);
    harness::TempDir dir;
    const std::string from = dir / "from", to = dir / "to", taken = dir / "taken";
    harness::write_file(from, "moving\n");
    harness::write_file(taken, "here first\n");

    auto refused = rename(from, taken);
    ASSERT_FALSE(refused);
    // A refusal names both paths and says the target already exists, and neither file changes.
    EXPECT_EQ(refused.error(), "rename " + from + " to " + taken + ": " + taken + " already exists");
    EXPECT_EQ(harness::read_file(from), "moving\n");
    EXPECT_EQ(harness::read_file(taken), "here first\n");

    EXPECT_EQ(error_of(rename(dir / "missing", to)),
              "rename " + dir / "missing" + " to " + to + ": No such file or directory");

    // A move to a free name leaves only taken and to.
    ASSERT_TRUE(rename(from, to));
    EXPECT_EQ(sorted_entries(dir.path()), (std::vector<std::string>{"taken", "to"}));
    EXPECT_EQ(harness::read_file(to), "moving\n");
  }
}

TEST(RenameNoreplace, DirectoriesMoveOnlyToAFreeName) {
  harness::TempDir dir;
  ASSERT_TRUE(files::make_directories(dir / "from/inner"));
  ASSERT_TRUE(files::make_directories(dir / "taken"));

  const std::string taken = "rename " + dir / "from" + " to " + dir / "taken" + ": " + dir / "taken" + " already exists";
  EXPECT_EQ(error_of(files::rename_noreplace(dir / "from", dir / "taken")), taken);
  EXPECT_EQ(error_of(files::rename_noreplace_fallback(dir / "from", dir / "taken")), taken);
  EXPECT_EQ(sorted_entries(dir.path()), (std::vector<std::string>{"from", "taken"}));

  // A non-empty directory moves under each function in turn: from becomes moved, then to, and
  // inner travels with it.
  ASSERT_TRUE(files::rename_noreplace_fallback(dir / "from", dir / "moved"));
  ASSERT_TRUE(files::rename_noreplace(dir / "moved", dir / "to"));
  EXPECT_EQ(sorted_entries(dir / "to"), std::vector<std::string>{"inner"});
}

TEST(Rename, ReplacesTheTargetAndNamesBothPathsOnFailure) {
  harness::TempDir dir;
  harness::write_file(dir / "from", "new\n");
  harness::write_file(dir / "to", "old\n");
  ASSERT_TRUE(files::rename(dir / "from", dir / "to"));
  EXPECT_EQ(sorted_entries(dir.path()), std::vector<std::string>{"to"});
  EXPECT_EQ(harness::read_file(dir / "to"), "new\n");

  // from is gone after the first rename, so a second attempt fails and names both paths.
  EXPECT_EQ(error_of(files::rename(dir / "from", dir / "to")),
            "rename " + dir / "from" + " to " + dir / "to" + ": No such file or directory");
  EXPECT_EQ(error_of(files::rename(dir / "to", dir / "none/to")),
            "rename " + dir / "to" + " to " + dir / "none/to" + ": No such file or directory");
  // Neither failure touched the existing target.
  EXPECT_EQ(harness::read_file(dir / "to"), "new\n");
}

TEST(RemoveIfExists, DeletesAFileAndAcceptsOneAlreadyGone) {
  harness::TempDir dir;
  harness::write_file(dir / "file", "x");
  ASSERT_TRUE(files::remove_if_exists(dir / "file"));
  EXPECT_EQ(sorted_entries(dir.path()), std::vector<std::string>{});
  // A name already gone, or under a missing directory, counts as success; the other failures below
  // are reported.
  EXPECT_TRUE(files::remove_if_exists(dir / "file"));
  EXPECT_TRUE(files::remove_if_exists(dir / "none/file"));

  // Anything but a missing file is an error, and stays in place.
  ASSERT_TRUE(files::make_directories(dir / "sub"));
  EXPECT_EQ(error_of(files::remove_if_exists(dir / "sub")), "unlink " + dir / "sub" + ": Is a directory");
  harness::write_file(dir / "plain", "x");
  EXPECT_EQ(error_of(files::remove_if_exists(dir / "plain/inner")), "unlink " + dir / "plain/inner" + ": Not a directory");
  EXPECT_EQ(sorted_entries(dir.path()), (std::vector<std::string>{"plain", "sub"}));
}

TEST(ListDirectory, NamesEveryEntryButDotAndDotDot) {
  harness::TempDir dir;
  EXPECT_EQ(sorted_entries(dir.path()), std::vector<std::string>{});

  // Enough entries to take several reads of the directory.
  std::vector<std::string> expected = {".hidden", "sub", "with space"};
  // Each generated name has 51 characters, for example "entry-0007-" then forty n's; zero padding
  // makes the sorted order match the numeric order.
  for (int i = 0; i < 600; ++i) expected.push_back(fmt::format("entry-{:04}-{}", i, std::string(40, 'n')));
  for (const auto& name : expected) {
    if (name == "sub") {
      ASSERT_TRUE(files::make_directories(dir / name));
    } else {
      harness::write_file(dir / name, "");
    }
  }
  // A file inside sub must not be listed: listing is not recursive.
  harness::write_file(dir / "sub/not-listed", "");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_entries(dir.path()), expected);
}

// Each change to a file with the prefix, by this process or a child, is
// seen once; other names and reads are not; a watch whose directory went
// answers yes for good, as does no watch at all.
TEST(WriteWatch, SeesEachWriteToTheWatchedNamesOnce) {
  harness::TempDir dir;
  harness::write_file(dir / "db", "v1");
  auto watch = files::WriteWatch::open(dir.path(), "db");
  // A freshly opened watch reports nothing before any change.
  EXPECT_FALSE(watch.written_since_last());

  const struct {
    const char* what;
    std::function<void()> change;
    bool seen;
  } cases[] = {
      {"rewrite", [&] { harness::write_file(dir / "db", "v2"); }, true},
      {"read", [&] { (void)files::read_all(dir / "db"); }, false},
      {"journal", [&] { harness::write_file(dir / "db-journal", "j"); }, true},
      {"journal removed", [&] { ASSERT_TRUE(files::remove_if_exists(dir / "db-journal")); }, true},
      {"other file", [&] { harness::write_file(dir / "other", "x"); }, false},
      {"another process", [&] { ASSERT_EQ(std::system(("echo v3 >> '" + (dir / "db") + "'").c_str()), 0); }, true},
      {"renamed over", [&] {
         harness::write_file(dir / "new", "v4");
         ASSERT_TRUE(files::rename(dir / "new", dir / "db"));
       }, true},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(watch.written_since_last(), c.seen) << c.what;
    // Asking again at once must answer no: each call consumes what was seen since the previous
    // call.
    EXPECT_FALSE(watch.written_since_last()) << c.what << ", asked again";
  }

  {
    harness::TempDir gone;
    auto lost = files::WriteWatch::open(gone.path(), "db");
    EXPECT_FALSE(lost.written_since_last());
    ASSERT_EQ(::rmdir(gone.path().c_str()), 0);
    // Once its directory is removed the watch answers yes on every later call.
    EXPECT_TRUE(lost.written_since_last());
    EXPECT_TRUE(lost.written_since_last());
    ASSERT_EQ(::mkdir(gone.path().c_str(), 0700), 0);  // for the temporary directory's removal
  }
  files::WriteWatch none;
  // A default-constructed watch always answers yes, as does one opened on a missing directory.
  EXPECT_TRUE(none.written_since_last());
  EXPECT_TRUE(files::WriteWatch::open(dir / "missing", "db").written_since_last());
}

}  // namespace
