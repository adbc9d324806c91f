// Every program answers --version with the project's version, so that an
// operator can tell which release runs.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.hpp"

namespace {

TEST(Versions, EveryProgramPrintsTheProjectsVersion) {
  for (const std::string program : {"vardek-web", "vardek-db", "vardek-upload", "vardek-migrations"}) {
    auto r = harness::run({harness::binary(program), "--version"});
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    EXPECT_EQ(r.out, VARDEK_PROJECT_VERSION "\n") << program;
    EXPECT_EQ(r.err, "") << program;
  }
}

}  // namespace
