// The line encoder's escaping and keyword rules, and the order and
// uniqueness of the source registry.
#include <gtest/gtest.h>

#include "platform/influx/influx.hpp"

namespace {

using influx::Field;
using influx::Measurement;
using influx::Tag;

// One encoder call: the global tags, the measurement name and the measurement go in, and `line` is
// the exact text expected back. `what` labels the case in the failure message.
struct LineCase {
  std::string what;
  std::vector<Tag> global;
  std::string name;
  Measurement m;
  std::string line;
};

// The cases fix the encoding rules. The i suffix marks integers. Measurement names escape comma
// and space, while field keys, tag keys and tag values also escape equals. Keyword names get an
// "o" prefix before escaping, but tag values never do. Global tags come before the measurement's
// own. A measurement with no fields yields an empty string instead of a line.
TEST(Encoder, Lines) {
  const std::vector<Tag> vm{{"vm", "vardek-web"}};
  const std::vector<LineCase> cases = {
      {"first line of a report", vm, "http_response",
       {{}, {{"1xx", 0}, {"2xx", 120}, {"3xx", 4}, {"4xx", 17}, {"5xx", 0}}},
       "http_response,vm=vardek-web 1xx=0i,2xx=120i,3xx=4i,4xx=17i,5xx=0i\n"},
      {"measurement escapes comma and space, not equals", vm, "a,b c=d", {{}, {{"f", 1}}},
       "a\\,b\\ c=d,vm=vardek-web f=1i\n"},
      {"field names escape comma, space and equals", vm, "m", {{}, {{"a,b c=d", 2}}},
       "m,vm=vardek-web a\\,b\\ c\\=d=2i\n"},
      {"tag names and values escape comma, space and equals", {{"k=1 x", "v,1 =2"}}, "m", {{}, {{"f", 3}}},
       "m,k\\=1\\ x=v\\,1\\ \\=2 f=3i\n"},
      {"global tags come before the measurement's own", vm, "m", {{{"host", "a"}, {"z", "b"}}, {{"f", 4}}},
       "m,vm=vardek-web,host=a,z=b f=4i\n"},
      {"no tags at all", {}, "m", {{}, {{"f", 5}}}, "m f=5i\n"},
      {"full range of unsigned values", vm, "m", {{}, {{"big", UINT64_MAX}}},
       "m,vm=vardek-web big=18446744073709551615i\n"},
      {"keyword measurement gets an o in front", vm, "select", {{}, {{"f", 1}}}, "oselect,vm=vardek-web f=1i\n"},
      {"keywords match in any letter case", vm, "Select", {{}, {{"Key", 1}}}, "oSelect,vm=vardek-web oKey=1i\n"},
      {"keyword tag name, but a keyword tag value stays", {{"from", "where"}}, "m", {{}, {{"in", 1}}},
       "m,ofrom=where oin=1i\n"},
      {"the prefix is added before escaping", vm, "m", {{}, {{"a b", 1}, {"limit", 2}}},
       "m,vm=vardek-web a\\ b=1i,olimit=2i\n"},
      {"a word that only contains a keyword is kept", vm, "selects", {{}, {{"inf0", 1}}},
       "selects,vm=vardek-web inf0=1i\n"},
      {"a measurement without fields makes no line", vm, "rusage", {}, ""},
  };
  // Every case is checked even after one fails, and the case's description is streamed into the
  // failure output.
  for (const auto& c : cases) EXPECT_EQ(influx::encode_line(c.global, c.name, c.m), c.line) << c.what;
}

// Keyword matching ignores letter case and needs the whole word. "selection" starts with a keyword
// and "o" is the prefix itself, yet neither counts, and neither does the empty string.
TEST(Encoder, KeywordList) {
  for (const char* word : {"ALL", "in", "Inf", "measurements", "SUBSCRIPTIONS", "write", "show"})
    EXPECT_TRUE(influx::is_keyword(word)) << word;
  for (const char* word : {"", "http_response", "rusage", "logs", "gc", "2xx", "utime", "warnings", "heap_words",
                           "vm", "selection", "o"})
    EXPECT_FALSE(influx::is_keyword(word)) << word;
}

// Builds a source that reports one untagged measurement whose only field "v" holds the captured
// value, so tests can tell sources apart by that number.
influx::Measure constant(std::uint64_t v) {
  return [v] { return std::vector<Measurement>{{{}, {{"v", v}}}}; };
}

// add returns a value that converts to bool and carries error(). It fails on a repeated name.
TEST(Registry, MostRecentFirstAndNamesUnique) {
  influx::Registry reg;
  ASSERT_TRUE(reg.add("first", constant(1)));
  ASSERT_TRUE(reg.add("second", constant(2)));
  ASSERT_TRUE(reg.add("third", constant(3)));
  auto dup = reg.add("second", constant(9));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "source with same name already exists");
  // Sources come back newest first: added in the order first, second, third, they list as third,
  // second, first.
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"third", "second", "first"}));
  // measure_all pairs each source name with its measurements in that same newest-first order, so
  // index 1 is "second".
  auto all = reg.measure_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].first, "second");
  ASSERT_EQ(all[1].second.size(), 1u);
  EXPECT_EQ(all[1].second[0].fields[0].value, 2u);  // the refused source did not replace it
}

// The source's name becomes the measurement name on each line. "one" was added last, so its line
// comes first, followed by the two lines from "two" in the order that source returned them.
TEST(Registry, ReportConcatenatesEveryMeasurementInOrder) {
  influx::Registry reg;
  ASSERT_TRUE(reg.add("empty", [] { return std::vector<Measurement>{}; }));
  ASSERT_TRUE(reg.add("two", [] {
    return std::vector<Measurement>{{{{"n", "a"}}, {{"v", 1}}}, {{{"n", "b"}}, {{"v", 2}}}};
  }));
  // `{{}}` is one value-initialised Measurement with no tags and no fields. It produces no line in
  // the report.
  ASSERT_TRUE(reg.add("fieldless", [] { return std::vector<Measurement>{{}}; }));
  ASSERT_TRUE(reg.add("one", constant(7)));
  EXPECT_EQ(influx::report({{"vm", "x"}}, reg), "one,vm=x v=7i\ntwo,vm=x,n=a v=1i\ntwo,vm=x,n=b v=2i\n");
  // An empty registry with no global tags reports the empty string.
  EXPECT_EQ(influx::report({}, influx::Registry{}), "");
}

}  // namespace
