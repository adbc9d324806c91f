// vardek-db's command line through the real binary: an environment variable
// stands in for its option only in the commands that take that option, and
// every manual names the command, its exit statuses and its variables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using harness::binary;

// The data-directory variable. tool() clears it unless a case sets it, so a value in the test's
// own environment cannot decide an outcome.
const std::string datadir_variable = "VARDEK_WEB_DATADIR";
// The exact user-list output expected for alice right after user-add, with no access granted yet.
// Cases compare standard output to it in full.
const std::string alice_listed = "alice\trestricted: may upload to no job yet; vardek-db access-add grants one\n";
const std::string cachedir_variable = "VARDEK_WEB_CACHEDIR";

// vardek-db ARGS..., with exactly the given data and cache variables set.
harness::Run tool(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  // argv[0] is the built binary's path, and the arguments follow unchanged.
  std::vector<std::string> argv{binary("vardek-db")};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each of the two variables that env does not set is passed as unset. For example, env
  // {VARDEK_WEB_DATADIR: x} unsets only VARDEK_WEB_CACHEDIR.
  std::vector<std::string> unset;
  for (const auto& variable : {datadir_variable, cachedir_variable})
    if (!env.contains(variable)) unset.push_back(variable);
  // Any other entry in env, such as PATH, is passed along as well.
  return harness::run(argv, {.env = std::move(env), .unset_env = std::move(unset)});
}

// Each case pairs arguments and variables with an expected status, the start of standard error
// and, when given, the whole of standard output.
TEST(DbCommandLine, EnvironmentCountsOnlyWhereItsOptionApplies) {
  harness::DataDir dir;
  // Calls harness::run directly rather than tool, so neither variable is set or cleared here.
  // "pw\n" on standard input supplies the password, and a low scrypt cost keeps the hashing cheap.
  ASSERT_EQ(harness::run({binary("vardek-db"), "user-add", "-d", dir.data, "--scrypt-n", "1024", "alice"},
                         {.input = "pw\n"})
                .status,
            0);
  harness::TempDir elsewhere;
  // missing is never created and file is a regular file, so both are invalid directory values.
  const std::string missing = elsewhere / "missing";
  const std::string file = elsewhere / "file";
  harness::write_file(file, "not a directory");
  // A cache directory away from the default <datadir>/_cache, which does not
  // exist: only a cache directory read from the option or the variable lets
  // verify-cache-dir pass. Fake renderers report the versions it holds.
  const std::string cache = elsewhere / "cache";
  // The directory names end in _1, and each fake renderer below prints 1, so the versions agree
  // with what the cache holds.
  for (const char* version_dir : {"treemap_1", "dependencies_1"}) {
    fs::create_directories(cache + "/" + version_dir);
    harness::write_file(cache + "/" + version_dir + "/.done", "");
  }
  harness::TempDir bin;
  for (const char* renderer : {"ambrel", "tindle"}) {
    // A shell script that prints 1. It is made executable so it can be found through PATH.
    harness::write_file(bin / renderer, "#!/bin/sh\necho 1\n");
    ::chmod((bin / renderer).c_str(), 0755);
  }
  // The renderer directory comes first in PATH, so these scripts are found before any installed
  // program of the same name.
  const std::string path = bin.path() + ":/usr/bin:/bin";

  // The first line of standard error expected whenever the missing directory reaches the tool
  // through the variable. The message names the option even then.
  const std::string bad_datadir = "vardek-db: --datadir: no '" + missing + "' directory\n";
  // Both variables are invalid here. It is used for the cases that must read neither of them.
  const std::map<std::string, std::string> both_bad = {{datadir_variable, missing}, {cachedir_variable, file}};
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err_start;  // the first line of standard error
    std::string out;        // standard output, when the case names one
  };
  // Status 124 marks a directory value rejected while parsing. Status 1 marks an error reported
  // later, as when elsewhere holds no database. The last case expects the default <datadir>/_cache
  // to be used and reported missing.
  const std::vector<Case> cases = {
      {"a valid option wins over a bad variable", {"user-list", "-d", dir.data}, {{datadir_variable, missing}}, 0,
       "", alice_listed},
      {"without the option the variable is checked", {"user-list"}, {{datadir_variable, missing}}, 124, bad_datadir,
       ""},
      {"a variable naming a file", {"user-add", "bob"}, {{datadir_variable, file}}, 124,
       "vardek-db: --datadir: '" + file + "' is not a directory\n", ""},
      {"a valid variable stands in for the option", {"user-list"}, {{datadir_variable, dir.data}}, 0, "", alice_listed},
      {"the option wins over a valid variable", {"user-list", "-d", elsewhere.path()}, {{datadir_variable, dir.data}},
       1, "Database error: ", ""},
      {"a vacuum rule with the option", {"vacuum", "except-latest", "-d", dir.data, "1"},
       {{datadir_variable, missing}}, 0, "", ""},
      {"a vacuum rule without it", {"vacuum", "except-latest", "1"}, {{datadir_variable, missing}}, 124, bad_datadir,
       ""},
      {"no command", {}, both_bad, 0, "", ""},
      {"help", {"help"}, both_bad, 0, "", ""},
      {"help on a command", {"help", "verify-cache-dir"}, both_bad, 0, "", ""},
      {"a bad cache variable leaves user-list alone", {"user-list", "-d", dir.data}, {{cachedir_variable, file}}, 0,
       "", alice_listed},
      {"a bad cache variable leaves verify-data-dir alone", {"verify-data-dir", "-d", dir.data},
       {{cachedir_variable, file}}, 0, "", ""},
      {"verify-cache-dir checks the cache variable", {"verify-cache-dir", "-d", dir.data}, {{cachedir_variable, file}},
       124, "vardek-db: --cachedir: '" + file + "' is not a directory\n", ""},
      {"verify-cache-dir with the option and a bad variable", {"verify-cache-dir", "-d", dir.data, "--cachedir", cache},
       {{cachedir_variable, file}}, 0, "", ""},
      {"verify-cache-dir with a valid variable", {"verify-cache-dir", "-d", dir.data}, {{cachedir_variable, cache}}, 0,
       "", ""},
      {"verify-cache-dir with neither", {"verify-cache-dir", "-d", dir.data}, {}, 1,
       "Error: The directory '" + dir.data + "/_cache' doesn't exist\n", ""},
  };
  for (const auto& c : cases) {
    // A copy, so that PATH can be added without touching the const case table.
    auto env = c.env;
    // Every case gets the renderer directory in PATH, so verify-cache-dir finds the fake
    // renderers.
    env["PATH"] = path;
    auto r = tool(c.args, env);
    // Standard error follows the case name so a failure can be read at once.
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    // Takes the first line of standard error, including its newline, then cuts it to the length of
    // err_start. A case can therefore give a prefix such as "Database error: ". With no newline,
    // npos + 1 wraps to zero and the line is taken as empty.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1).substr(0, c.err_start.size()), c.err_start) << c.what;
    // A successful case must write nothing to standard error at all, not just on its first line.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << c.what;
    }
    // An empty out means the case does not check standard output.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.what;
    }
  }
}

// Plain substring test, used for the manual and error texts.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without --datadir or its variable the built-in directory is used; a
// failure there names the ways to point the tool elsewhere, and a failure on
// a directory that was named does not.
TEST(DbCommandLine, AFailureOnTheDefaultDataDirectorySaysHowToNameAnother) {
  // The test needs the built-in directory to have no readable database. On a host that has one,
  // the failure cannot happen, so the test is skipped.
  if (::access("/var/lib/vardek-web/vardek.sqlite3", R_OK) == 0) GTEST_SKIP() << "this host has a database there";
  const std::string hint = "name another with --datadir DIR or the variable VARDEK_WEB_DATADIR";
  // Two commands that open the database. tool clears both variables, so neither the option nor the
  // variable is given.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"user-list"}, {"job-remove", "hello"}}) {
    auto r = tool(args);
    EXPECT_EQ(r.status, 1) << args[0];
    // rfind at position 0 checks that standard error begins with the prefix.
    EXPECT_EQ(r.err.rfind("Database error: ", 0), 0u) << r.err;
    EXPECT_TRUE(has(r.err, "No database could be opened in /var/lib/vardek-web, the default data directory: " + hint))
        << r.err;
  }
  harness::TempDir named;
  // A named but empty directory also fails with status 1, but its message must not carry the hint.
  auto r = tool({"user-list", "-d", named.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(has(r.err, hint)) << r.err;
}

// The exit-status section that must appear verbatim in every manual, including the top-level
// manual and the help manual.
const std::string exit_statuses =
    "EXIT STATUS\n  0 on success; 1 on a reported error; 124 on command line parsing errors;\n"
    "  125 on unexpected internal errors (bugs).\n";
const std::string datadir_line = "  VARDEK_WEB_DATADIR  See option --datadir.\n";
// Expected only where the command takes --cachedir.
const std::string cachedir_line = "  VARDEK_WEB_CACHEDIR  See option --cachedir.\n";

TEST(DbCommandLine, EveryManualShowsUsageOptionsExitStatusesAndEnvironment) {
  struct Case {
    std::vector<std::string> command;
    std::string usage;
    // Only verify-cache-dir sets this in the table. Both the --cachedir option line and the cache
    // variable line must appear exactly when it is true.
    bool reads_cachedir;
  };
  const std::vector<Case> cases = {
      {{"migrate"}, "vardek-db migrate [OPTIONS]", false},
      {{"user-add"}, "vardek-db user-add [OPTIONS] USERNAME", false},
      {{"user-update"}, "vardek-db user-update [OPTIONS] USERNAME", false},
      {{"user-remove"}, "vardek-db user-remove [OPTIONS] USERNAME", false},
      {{"user-list"}, "vardek-db user-list [OPTIONS]", false},
      {{"user-disable"}, "vardek-db user-disable [OPTIONS] USERNAME", false},
      {{"access-add"}, "vardek-db access-add [OPTIONS] USERNAME JOB", false},
      {{"access-remove"}, "vardek-db access-remove [OPTIONS] USERNAME JOB", false},
      {{"job-remove"}, "vardek-db job-remove [OPTIONS] JOBNAME", false},
      {{"verify-input-id"}, "vardek-db verify-input-id [OPTIONS]", false},
      {{"verify-data-dir"}, "vardek-db verify-data-dir [OPTIONS]", false},
      {{"key-generate"}, "vardek-db key-generate [OPTIONS]", false},
      {{"key-list"}, "vardek-db key-list [OPTIONS]", false},
      {{"user-key-add"}, "vardek-db user-key-add [OPTIONS] USERNAME FILE", false},
      {{"user-key-list"}, "vardek-db user-key-list [OPTIONS] USERNAME", false},
      {{"user-key-remove"}, "vardek-db user-key-remove [OPTIONS] USERNAME KEYID", false},
      {{"verify-cache-dir"}, "vardek-db verify-cache-dir [OPTIONS]", true},
      {{"extract-build"}, "vardek-db extract-build [OPTIONS] BUILD", false},
      {{"vacuum", "older-than"}, "vardek-db vacuum older-than [OPTIONS] OLDER-THAN", false},
      {{"vacuum", "except-latest"}, "vardek-db vacuum except-latest [OPTIONS] LATEST-N", false},
      {{"vacuum", "except-latest-successful"}, "vardek-db vacuum except-latest-successful [OPTIONS] LATEST-N",
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.command;
    // --help goes after the command words; for a vacuum rule, it comes after the rule name.
    args.push_back("--help");
    auto r = tool(args);
    const std::string& what = c.usage;
    // ASSERT stops the whole test, because the checks below would only repeat the failure.
    ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_TRUE(has(r.out, "\nUsage: " + c.usage + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\n  -d,--datadir DATA_DIR")) << r.out;
    EXPECT_TRUE(has(r.out, "\n  --verbosity LEVEL")) << r.out;
    EXPECT_EQ(has(r.out, "\n  --cachedir CACHE_DIR"), c.reads_cachedir) << r.out;
    // Pins the order of the sections: a blank line, the exit statuses, a blank line, then
    // ENVIRONMENT with the data-directory variable as its first entry.
    EXPECT_TRUE(has(r.out, "\n\n" + exit_statuses + "\nENVIRONMENT\n" + datadir_line)) << r.out;
    EXPECT_EQ(has(r.out, cachedir_line), c.reads_cachedir) << r.out;
    // `help COMMAND` shows the same manual.
    if (c.command.size() == 1) {
      auto help = tool({"help", c.command.front()});
      EXPECT_EQ(help.status, 0) << what;
      EXPECT_EQ(help.out, r.out) << what;
    }
  }

  // The program's own manual, however asked for, lists both variables.
  auto top = tool({});
  // With no arguments the tool prints the top-level manual and succeeds. help and --help must
  // print the same text.
  ASSERT_EQ(top.status, 0) << top.err;
  EXPECT_TRUE(top.out.starts_with("Vardek database command\nUsage: vardek-db [OPTIONS] [SUBCOMMAND]\n")) << top.out;
  // Both variables are listed, the data variable first.
  EXPECT_TRUE(has(top.out, exit_statuses + "\nENVIRONMENT\n" + datadir_line + cachedir_line)) << top.out;
  EXPECT_EQ(tool({"help"}).out, top.out);
  EXPECT_EQ(tool({"--help"}).out, top.out);

  // The vacuum group manual lists the data variable but not the cache variable.
  auto group = tool({"help", "vacuum"});
  EXPECT_EQ(group.status, 0);
  EXPECT_TRUE(has(group.out, "\nUsage: vardek-db vacuum [OPTIONS] SUBCOMMAND\n")) << group.out;
  EXPECT_TRUE(has(group.out, exit_statuses + "\nENVIRONMENT\n" + datadir_line)) << group.out;
  EXPECT_FALSE(has(group.out, cachedir_line)) << group.out;

  // help reads no variable.
  auto help = tool({"help", "help"});
  // The manual of help itself has the exit statuses but no ENVIRONMENT section.
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "\nUsage: vardek-db help [OPTIONS] [COMMAND]\n")) << help.out;
  EXPECT_TRUE(has(help.out, exit_statuses)) << help.out;
  EXPECT_FALSE(has(help.out, "ENVIRONMENT")) << help.out;

  auto unknown = tool({"help", "user-rename"});
  // An unknown name given to help is a command-line error, so the status is 124.
  EXPECT_EQ(unknown.status, 124);
  EXPECT_TRUE(unknown.err.starts_with("vardek-db: Unknown command: user-rename\n")) << unknown.err;
}

}  // namespace
