#include "platform/base/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a terminal gets: characters as they are, anything that could steer it
// as an escape.
TEST(EscapedUtf8, KeepsCharactersAndEscapesControlsAndStrayBytes) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"ünïcödé € 🐫", "ünïcödé € 🐫"},
      {"a\"b\\c", "a\"b\\\\c"},
      {"\x1b[2J\x07 line\r\n\x7f", "\\027[2J\\007 line\\r\\n\\127"},
      {"\xc2\x9b" "31m", "\\194\\155" "31m"},   // C1 control CSI
      {"\xc3", "\\195"},                        // cut short
      {"\xc0\xaf", "\\192\\175"},               // overlong
      {"\xed\xa0\x80", "\\237\\160\\128"},      // a surrogate
      {"\xf4\x90\x80\x80", "\\244\\144\\128\\128"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(base::escaped_utf8(c.text), c.escaped) << base::escaped(c.text);
  EXPECT_EQ(base::quoted_utf8("\xc3\xbc\"\n"), "\"\xc3\xbc\\\"\\n\"");
}

}  // namespace
