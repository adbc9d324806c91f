// vardek-db's user and access-list commands, through the real binary.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/base/hex.hpp"
#include "tests/support/harness.hpp"

namespace {

using harness::binary;

// Runs the vardek-db binary against its own fresh data directory and reads or writes that
// directory's SQLite database directly, so a test can check both what the tool prints and what it
// stored.
struct Tool {
  harness::DataDir dir;
  // Puts "--datadir <data>" right after the command name and the binary path before everything, so
  // {"user-add", "alice"} runs as vardek-db user-add --datadir <data> alice. The optional input
  // becomes the child's standard input, which is how passwords are typed here. args must hold at
  // least the command, since the insert goes at begin() + 1.
  harness::Run operator()(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin() + 1, {"--datadir", dir.data});
    args.insert(args.begin(), binary("vardek-db"));
    return harness::run(args, {.input = input});
  }
  // One row of a query as text columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) const {
    // Each call opens its own read-only connection and closes it before returning, so no
    // connection stays open while the tool runs next.
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir.data + "/vardek.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::vector<std::string> out;
    // Each step yields one row, with columns joined by "|" and no escaping. For example, username
    // 'alice' and scrypt_n 16384 give "alice|16384".
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        // Blobs become hex text so that salts and hashes compare as strings. A NULL column adds
        // nothing, which leaves an empty field between two separators.
        if (sqlite3_column_type(st, i) == SQLITE_BLOB)
          row += base::hex_encode(std::string(static_cast<const char*>(sqlite3_column_blob(st, i)),
                                              static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
        else if (auto* t = sqlite3_column_text(st, i))
          row += reinterpret_cast<const char*>(t);
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Writes go through a separate read-write connection. The ASSERT_EQ returns only from this
  // helper, but it still marks the test as failed.
  void sql(const std::string& statement) const {
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir.data + "/vardek.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
};

// scrypt computed by Python's hashlib, independently of our code.
std::string python_scrypt(const std::string& password, const std::string& salt_hex, int n, int r, int p) {
  // Password, hex salt and cost parameters are passed as separate argv items, so no shell quoting
  // touches them. dklen=32 yields 64 hex characters, the same length as the stored hash that is
  // compared below.
  auto run = harness::run({"python3", "-c",
                           "import hashlib,sys; print(hashlib.scrypt(sys.argv[1].encode(), salt=bytes.fromhex(sys.argv[2]),"
                           " n=int(sys.argv[3]), r=int(sys.argv[4]), p=int(sys.argv[5]), maxmem=2**30, dklen=32).hex())",
                           password, salt_hex, std::to_string(n), std::to_string(r), std::to_string(p)});
  EXPECT_EQ(run.status, 0) << run.err;
  // Keeps only the first line, which drops the newline that print adds.
  return run.out.substr(0, run.out.find('\n'));
}

// Stored rows must hold the cost parameters and a salted hash that an independent scrypt
// reproduces. Duplicates and bad input must be refused without touching rows, and user-list must
// state each user's rights.
TEST(DbUsers, UserAddStoresScryptRowsThatVerify) {
  Tool tool;
  // The password holds a space and a colon, which shows that the whole input line is taken as the
  // password.
  auto added = tool({"user-add", "alice"}, "pass word:1\n");
  ASSERT_EQ(added.status, 0) << added.err;
  // The prompt's line ends although nothing was typed on a terminal.
  EXPECT_EQ(added.out,
            "Password: \nUser \"alice\" added (restricted: may upload to no job yet; vardek-db access-add grants "
            "one).\n");
  // bob gets a cost of 1024 and --unrestricted, so his row shows 1024 and restricted 0. alice's
  // row shows the default cost of 16384.
  ASSERT_EQ(tool({"user-add", "--unrestricted", "--scrypt-n", "1024", "bob"}, "secret\n").status, 0);
  auto rows = tool.rows("SELECT username, scrypt_n, scrypt_r, scrypt_p, restricted, length(password_salt), "
                        "hex(password_salt), hex(password_hash) FROM user ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // Returns the i-th "|"-separated field; each loop pass moves start past one separator. For
  // "a|b|c" and i = 2, start ends at 4 and the field is "c". On the last field, find returns npos
  // and substr takes the rest.
  auto field = [](const std::string& row, int i) {
    std::size_t start = 0;
    for (int k = 0; k < i; ++k) start = row.find('|', start) + 1;
    return row.substr(start, row.find('|', start) - start);
  };
  // Only the columns before "|16|" (the 16-byte salt length) are compared, so the random salt and
  // hash stay out. alice is restricted because she was added without --unrestricted.
  EXPECT_EQ(rows[0].substr(0, rows[0].find("|16|")), "alice|16384|8|1|1");
  EXPECT_EQ(rows[1].substr(0, rows[1].find("|16|")), "bob|1024|8|1|0");
  // SQLite's hex() prints uppercase and Python's .hex() prints lowercase, so both sides are
  // lowered before comparing.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Field 6 is the salt and field 7 the hash. The hash must equal scrypt of the typed password
  // computed with the row's own parameters.
  EXPECT_EQ(python_scrypt("pass word:1", lower(field(rows[0], 6)), 16384, 8, 1), lower(field(rows[0], 7)));
  EXPECT_EQ(python_scrypt("secret", lower(field(rows[1], 6)), 1024, 8, 1), lower(field(rows[1], 7)));
  EXPECT_NE(field(rows[0], 6), field(rows[1], 6)) << "salts are drawn afresh";

  // Adding an existing name again fails as a database error, and alice keeps her original hash.
  auto again = tool({"user-add", "alice"}, "other\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("Database error: ", 0), 0u) << again.err;
  EXPECT_EQ(tool.rows("SELECT hex(password_hash) FROM user WHERE username = 'alice'").front(), field(rows[0], 7));

  // A cost of 1000 is refused with an "Error: " message naming scrypt_n. carol never reaches the
  // table, as the name list below confirms.
  auto bad = tool({"user-add", "--scrypt-n", "1000", "carol"}, "x\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("Error: ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("scrypt_n"), std::string::npos) << bad.err;

  // Nothing a user could never log in with is written: no password read, an
  // empty one, a name Basic authentication cannot carry or a log would garble.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"dave", "", "Error: no password: standard input ended before a line could be read"},
      {"dave", "\n", "Error: an empty password is refused"},
      {"", "x\n", "Error: a user name must not be empty"},
      {"d:ave", "x\n", "Error: user name \"d:ave\" refused: Basic authentication cannot carry a \":\""},
      {"da\nve", "x\n", "Error: user name \"da\\nve\" refused: it holds a control character"},
      {"\x1b[31mdave", "x\n", "it holds a control character"},
  };
  // Each name is a single argv item, so a newline or an escape byte reaches the tool unchanged.
  // Only a substring of stderr is checked, because the last case gives just the reason.
  for (const auto& [name, input, error] : refused) {
    auto r = tool({"user-add", "--scrypt-n", "1024", name}, input);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  }
  // Only the two earlier users remain: no refused case left a row.
  EXPECT_EQ(tool.rows("SELECT username FROM user ORDER BY id"), (std::vector<std::string>{"alice", "bob"}));

  // user-list prints the name, a tab and the user's rights, in the order the users were added.
  auto list = tool({"user-list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out,
            "alice\trestricted: may upload to no job yet; vardek-db access-add grants one\n"
            "bob\tunrestricted: may upload to every job\n");
}

// What user-add, user-update and user-list say is what a user may do.
TEST(DbUsers, ConfirmationsAndTheListSayWhatUsersMayDo) {
  Tool tool;
  // Jobs are inserted straight into the table, so access-add finds them present and prints its
  // plain confirmation without the new-job note.
  tool.sql("INSERT INTO job (name) VALUES ('web'), ('hello')");
  struct Step {
    std::vector<std::string> args;
    std::string out;  // after the prompt's line, when the command asks for a password
  };
  for (const Step& s :
       {Step{{"user-add", "--scrypt-n", "1024", "rita"},
             "User \"rita\" added (restricted: may upload to no job yet; vardek-db access-add grants one).\n"},
        Step{{"access-add", "rita", "web"}, "User \"rita\" may upload to job \"web\".\n"},
        Step{{"access-add", "rita", "hello"}, "User \"rita\" may upload to job \"hello\".\n"},
        Step{{"user-update", "--scrypt-n", "1024", "rita"},
             "User \"rita\" updated (restricted: may upload to hello, web).\n"},
        Step{{"user-add", "--scrypt-n", "1024", "--unrestricted", "root"},
             "User \"root\" added (unrestricted: may upload to every job).\n"},
        Step{{"user-update", "--scrypt-n", "1024", "nobody"}, "No user \"nobody\": nothing changed.\n"},
        Step{{"user-add", "--scrypt-n", "1024", "gone"},
             "User \"gone\" added (restricted: may upload to no job yet; vardek-db access-add grants one).\n"},
        Step{{"user-disable", "gone"}, ""}}) {
    // Every step gets "pw\n" on standard input; commands that ask for no password leave it unread.
    auto r = tool(s.args, "pw\n");
    EXPECT_EQ(r.status, 0) << s.args[0] << ": " << r.err;
    // Only user-add and user-update prompt, and their output starts with the prompt line even
    // though stdin is not a terminal. The rights are listed as "hello, web", although web was
    // inserted and granted first.
    const std::string prompt = s.args[0].starts_with("user-add") || s.args[0] == "user-update" ? "Password: \n" : "";
    EXPECT_EQ(r.out, prompt + s.out) << s.args[0];
  }
  // A disabled user is listed as just "disabled", with no rights.
  EXPECT_EQ(tool({"user-list"}).out,
            "rita\trestricted: may upload to hello, web\n"
            "root\tunrestricted: may upload to every job\n"
            "gone\tdisabled\n");
}

TEST(DbUsers, UpdateDisableRemoveAndAccessLists) {
  Tool tool;
  ASSERT_EQ(tool({"user-add", "--unrestricted", "--scrypt-n", "1024", "alice"}, "a\n").status, 0);
  ASSERT_EQ(tool({"user-update", "--scrypt-n", "2048", "alice"}, "b\n").status, 0);
  // The update rewrote both the cost (now 2048) and the restricted flag (now 1), even though alice
  // was added unrestricted.
  EXPECT_EQ(tool.rows("SELECT scrypt_n, restricted FROM user").front(), "2048|1");

  tool.sql("INSERT INTO job (name) VALUES ('web'), ('other')");
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The steps depend on each other in order. The second web grant is a duplicate and fails as a
  // database error. Removing the already-removed "other" grant succeeds both times. An unknown job
  // or user fails with its own message. user-update of an unknown user exits 0.
  for (const Step& s : {Step{{"access-add", "alice", "web"}, 0, ""},
                        Step{{"access-add", "alice", "other"}, 0, ""},
                        Step{{"access-add", "alice", "web"}, 1, "Database error: "},
                        Step{{"access-add", "nobody", "web"}, 1, "Error: unknown user\n"},
                        Step{{"access-remove", "alice", "nojob"}, 1, "Error: job not found\n"},
                        Step{{"access-remove", "alice", "other"}, 0, ""},
                        Step{{"access-remove", "alice", "other"}, 0, ""},
                        Step{{"access-remove", "nobody", "web"}, 1, "Error: unknown user\n"},
                        Step{{"user-disable", "nobody"}, 1, "Error: user not found\n"},
                        Step{{"user-update", "nobody"}, 0, ""}}) {
    auto r = tool(s.args, "pw\n");
    EXPECT_EQ(r.status, s.status) << s.args[0] << " " << s.args[1];
    // Only the stderr prefix is compared, so the text after "Database error: " may vary; an empty
    // expectation checks nothing.
    EXPECT_EQ(r.err.substr(0, s.err.size()), s.err) << r.err;
  }
  // Of all the grants above, only alice's right to web survives.
  EXPECT_EQ(tool.rows("SELECT u.username, j.name FROM access_list a JOIN user u ON u.id = a.user JOIN job j ON "
                      "j.id = a.job"),
            std::vector<std::string>{"alice|web"});

  ASSERT_EQ(tool({"user-disable", "alice"}).status, 0);
  // Disabling empties the hash and salt, resets the cost to 16384/8/1 and sets restricted, as the
  // single row shows.
  EXPECT_EQ(tool.rows("SELECT length(password_hash), length(password_salt), scrypt_n, scrypt_r, scrypt_p, restricted "
                      "FROM user"),
            std::vector<std::string>{"0|0|16384|8|1|1"});
  // Disabling also drops the user's grants.
  EXPECT_TRUE(tool.rows("SELECT id FROM access_list").empty());

  ASSERT_EQ(tool({"access-add", "alice", "web"}).status, 0);
  // Removing the user removes their grants with them.
  ASSERT_EQ(tool({"user-remove", "alice"}).status, 0);
  EXPECT_TRUE(tool.rows("SELECT id FROM user").empty());
  EXPECT_TRUE(tool.rows("SELECT id FROM access_list").empty());
  // Removing a name that no longer exists still exits 0.
  EXPECT_EQ(tool({"user-remove", "alice"}).status, 0);
}

// A right to a job without builds makes the job's row, so that the first
// upload finds it; a refused right makes none. Such a job is an ordinary
// job to every other command.
TEST(DbUsers, AccessToAJobWithoutBuildsMakesTheJob) {
  Tool tool;
  ASSERT_EQ(tool({"user-add", "--scrypt-n", "1024", "ci"}, "pw\n").status, 0);
  ASSERT_EQ(tool({"user-add", "--scrypt-n", "1024", "--unrestricted", "root"}, "pw\n").status, 0);
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The first grant creates job "hello" and says so. The repeated grant is a database error. An
  // unknown user, the name "_artifacts" and a name holding an escape byte are refused, the last
  // shown escaped in the message. A grant to an unrestricted user succeeds with a note that it
  // changes nothing.
  for (const Step& s :
       {Step{{"access-add", "ci", "hello"}, 0,
             "User \"ci\" may upload to job \"hello\" (a new job: it is listed once its first build is stored).\n", ""},
        Step{{"access-add", "ci", "hello"}, 1, "", "Database error: "},
        Step{{"access-add", "nobody", "fresh"}, 1, "", "Error: unknown user\n"},
        Step{{"access-add", "ci", "_artifacts"}, 1, "", "Error: bad job name \"_artifacts\"\n"},
        Step{{"access-add", "ci", "a\x1b[2Jb"}, 1, "", "Error: bad job name \"a\\027[2Jb\"\n"},
        Step{{"access-add", "root", "hello"}, 0,
             "User \"root\" may upload to job \"hello\"; the user is unrestricted and may upload to every job "
             "anyway.\n",
             ""}}) {
    auto r = tool(s.args);
    EXPECT_EQ(r.status, s.status) << s.args[1] << " " << s.args[2];
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err.substr(0, s.err.size()), s.err) << r.err;
  }
  // Only "hello" was created; the refused names left no job row.
  EXPECT_EQ(tool.rows("SELECT name FROM job"), std::vector<std::string>{"hello"});
  EXPECT_EQ(tool.rows("SELECT u.username, j.name FROM access_list a JOIN user u ON u.id = a.user JOIN job j ON "
                      "j.id = a.job ORDER BY a.id"),
            (std::vector<std::string>{"ci|hello", "root|hello"}));

  // Each maintenance command must run cleanly, with empty stderr, over a job that has grants but
  // no builds.
  for (const std::vector<std::string>& check :
       {std::vector<std::string>{"verify-input-id"},
        {"verify-data-dir"},
        {"vacuum", "except-latest", "--job", "hello", "1"},
        {"vacuum", "older-than", "2030-01-01T00:00:00Z"},
        {"gc"}}) {
    std::vector<std::string> argv{binary("vardek-db")};
    argv.insert(argv.end(), check.begin(), check.end());
    // Here --datadir goes after the whole argument list rather than after the command, because
    // vacuum takes its mode as the next word.
    argv.insert(argv.end(), {"--datadir", tool.dir.data});
    auto r = harness::run(argv);
    EXPECT_EQ(r.status, 0) << check[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << check[0];
  }
  // Removing the job also deletes the grants that point to it.
  auto removed = tool({"job-remove", "hello"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(tool.rows("SELECT id FROM job").empty());
  EXPECT_TRUE(tool.rows("SELECT id FROM access_list").empty());
}

TEST(DbUsers, CommandsNeedAnExistingDatabase) {
  harness::TempDir empty;
  // Every user and access command must fail with a database error when the directory holds no
  // database.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"user-list"}, {"user-add", "x"}, {"user-remove", "x"}, {"user-disable", "x"},
        {"access-add", "x", "y"}, {"access-remove", "x", "y"}, {"user-update", "x"}}) {
    std::vector<std::string> argv = {binary("vardek-db"), args[0], "--datadir", empty.path()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    auto r = harness::run(argv, {.input = "pw\n"});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.rfind("Database error: ", 0), 0u) << r.err;
  }
  // None of the failed commands created a database or any other file.
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
  auto missing = harness::run({binary("vardek-db"), "user-add", "--datadir", empty.path()});
  // A missing USERNAME is a usage error with its own status, 124, distinct from the 1 of the
  // failures above.
  EXPECT_EQ(missing.status, 124) << "USERNAME is required";
  auto help = harness::run({binary("vardek-db"), "help", "user-add"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--scrypt-n"), std::string::npos);
}

// Reads from the pty master until `want` shows up or the child closes it.
std::string read_until(int fd, const std::string& want) {
  std::string seen;
  // The 20 s deadline bounds the wait. The 100 ms poll timeout lets the loop recheck the deadline
  // when no bytes arrive.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    // A read of 0 bytes or an error, such as EIO once the child's side of the pty has closed, ends
    // the loop with what was seen.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

// Starts a program on a new pseudo-terminal, so the program sees a terminal; master is the test's
// end of it. The child runs argv[0] as a path without PATH search and exits 127 if execv returns.
struct PtyRun {
  int master = -1;
  pid_t pid = -1;
  explicit PtyRun(const std::vector<std::string>& argv) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  // The exit status; a child still running after 20 s is killed.
  int wait() {
    int ws = 0;
    // Checks every 20 ms for up to 1000 rounds, about 20 s, before SIGKILL. The raw wait status is
    // returned for WIFEXITED and WIFSIGNALED.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &ws, WNOHANG) == pid) return ws;
      usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &ws, 0);
    return ws;
  }
  // The terminal's flags are read through the master; they are shared with the child's side, so
  // this shows the echo setting the child made.
  bool echo_on() const {
    termios t{};
    tcgetattr(master, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  ~PtyRun() {
    if (master >= 0) close(master);
  }
};

// A password typed on a terminal must not be echoed, and echo must be back on both after a normal
// exit and after Ctrl-C.
TEST(DbUsers, TypedPasswordIsNotEchoedAndEchoComesBack) {
  Tool tool;
  {
    PtyRun typed({binary("vardek-db"), "user-add", "--datadir", tool.dir.data, "--scrypt-n", "1024", "eve"});
    ASSERT_GT(typed.pid, 0);
    ASSERT_NE(read_until(typed.master, "Password: ").find("Password: "), std::string::npos);
    // Eight bytes: the password and its newline.
    ASSERT_TRUE(write(typed.master, "hunter2\n", 8) == 8);
    // Only the newline that the tool prints after the hidden password should follow the prompt.
    std::string rest = read_until(typed.master, "\n");
    EXPECT_EQ(rest.find("hunter2"), std::string::npos) << rest;
    EXPECT_NE(rest.find('\n'), std::string::npos) << "the typed newline is printed";
    int ws = typed.wait();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_TRUE(typed.echo_on());
  }
  PtyRun interrupted({binary("vardek-db"), "user-add", "--datadir", tool.dir.data, "mallory"});
  ASSERT_GT(interrupted.pid, 0);
  read_until(interrupted.master, "Password: ");
  // Give the tool a moment to switch echo off, then press Ctrl-C.
  for (int i = 0; i < 100 && interrupted.echo_on(); ++i) usleep(20000);
  EXPECT_FALSE(interrupted.echo_on());
  // With signals enabled on the terminal, writing the interrupt character to the master sends
  // SIGINT to the child.
  ASSERT_TRUE(write(interrupted.master, "\x03", 1) == 1);
  int ws = interrupted.wait();
  // The child dies by SIGINT itself, and echo is on again afterwards, so the terminal was restored
  // before the signal ended the process.
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGINT);
  EXPECT_TRUE(interrupted.echo_on());
  // mallory was never stored, because the interrupt came before any write.
  EXPECT_EQ(tool.rows("SELECT username FROM user"), std::vector<std::string>{"eve"});
}

}  // namespace
