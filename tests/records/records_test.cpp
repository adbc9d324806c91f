/*
 * Checks the text that pp_execution_result gives for each kind of execution result, and which
 * paths validate_path accepts or refuses. A refused path gets a message that quotes the path,
 * shows a NUL byte as \000 and names the reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/vardek.hpp"

namespace {

using namespace vardek;

TEST(ExecutionResult, TextForms) {
  const std::vector<std::pair<execution_result, std::string>> cases = {
      {Exited{0}, "exited 0"},
      {Exited{-1}, "exited -1"},
      {Signalled{9}, "signalled 9"},
      {Stopped{1}, "stopped 1"},
      {Msg{"timeout"}, "execution aborted: timeout"},
      {Msg{""}, "execution aborted: "},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(pp_execution_result(result), text);
}

TEST(ValidatePath, NonEmptyWithoutNul) {
  EXPECT_TRUE(validate_path("bin/hello.hvt"));
  EXPECT_TRUE(validate_path("a"));
  EXPECT_TRUE(validate_path("../odd but allowed/"));
  // Building these strings with an explicit length keeps the NUL bytes, since a plain literal
  // would end at the first one; a path of 7 bytes with a NUL at index 5 must still be refused.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "invalid path \"\": empty"},
      {std::string("bin/a\0b", 7), "invalid path \"bin/a\\000b\": contains a NUL byte"},
      {std::string(1, '\0'), "invalid path \"\\000\": contains a NUL byte"},
  };
  for (const auto& [path, text] : bad) {
    const auto r = validate_path(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), text);
  }
}

// For a 1000-byte run of 'a' followed by a NUL, only the first 100 bytes are quoted, with "..."
// after the closing quote, yet the NUL at byte 1000 still decides the error.
TEST(ValidatePath, LongPathsAreCutInTheText) {
  const std::string path = std::string(1000, 'a') + '\0';
  const auto r = validate_path(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid path \"" + std::string(100, 'a') + "\"...: contains a NUL byte");
}

}  // namespace
