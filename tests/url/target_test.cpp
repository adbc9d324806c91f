/*
 * Checks that url::prepare rewrites a request target into a canonical form by stably sorting its
 * query parameters and re-encoding their keys and values, while the path is left as given. It also
 * checks that url::parse_query decodes every parameter and keeps repeats in order, and that
 * url::pct decodes malformed escapes leniently and encodes against a chosen character set.
 */
#include <gtest/gtest.h>

#include "tests/support/param_names.hpp"
#include "url/pct.hpp"
#include "url/target.hpp"

namespace {

// The raw target, the expected canonical text, the expected path before "?", and whether a query
// was found (an empty one after a bare "?" counts).
struct PrepareCase {
  const char* target;
  const char* text;
  const char* path;
  bool has_query;
};
// Lets gtest name a failing case by its raw target.
void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.target; }

class Prepare : public testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, SortsTheQueryAndKeepsThePath) {
  const auto& c = GetParam();
  const url::Target t = url::prepare(c.target);
  EXPECT_EQ(t.text, c.text);
  EXPECT_EQ(t.path, c.path);
  EXPECT_EQ(t.query.has_value(), c.has_query);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Prepare,
    testing::Values(
        // Without "?" nothing is touched, odd encodings included.
        PrepareCase{"/job/a%2fb%zz/", "/job/a%2fb%zz/", "/job/a%2fb%zz/", false},
        PrepareCase{"/hash?x=1&sha256=AB", "/hash?sha256=AB&x=1", "/hash", true},
        // Stable: repeated keys keep their order.
        PrepareCase{"/p?b=2&a=1&b=1", "/p?a=1&b=2&b=1", "/p", true},
        // Values are decoded ("+" is a space) and encoded again.
        PrepareCase{"/p?k=x+y%2Fz%26", "/p?k=x%20y/z%26", "/p", true},
        PrepareCase{"/a%20b?", "/a%20b?", "/a%20b", true},
        PrepareCase{"/p?flag&&k=", "/p?flag=&k=", "/p", true}),
    test_support::indexed_param_names([](const PrepareCase& c) { return c.target; }));

TEST(Query, DecodesKeysAndValuesAndKeepsRepeats) {
  // "c%3D" decodes to the key "c=", so an encoded "=" never splits key from value; "empty" has no
  // "=" and gets an empty value.
  const url::Query q = url::parse_query("platform=x+y&count=5&platform=%41%2C&empty&c%3D=v");
  ASSERT_EQ(q.params.size(), 5u);
  EXPECT_EQ(q.values("platform"), (std::vector<std::string>{"x y", "A,"}));
  EXPECT_EQ(q.values("empty"), (std::vector<std::string>{""}));
  EXPECT_EQ(q.values("c="), (std::vector<std::string>{"v"}));
  EXPECT_TRUE(q.values("absent").empty());
  ASSERT_NE(q.find("count"), nullptr);
  EXPECT_EQ(q.find("count")->value, "5");
  // find returns the first match, so the repeated "platform" gives "x y", not "A,".
  EXPECT_EQ(q.find("platform")->value, "x y");
  EXPECT_EQ(q.find("absent"), nullptr);
}

TEST(Pct, DecodesLenientlyAndEncodesInUpperCase) {
  struct Case {
    const char* in;
    bool plus;
    const char* out;
  };
  // Bad escapes ("%zz", "%4", a lone "%") pass through unchanged, and "+" becomes a space only
  // when plus is true.
  for (const Case& c : {Case{"%41%6a", false, "Aj"}, Case{"a+b", false, "a+b"}, Case{"a+b", true, "a b"},
                        Case{"100%zz", true, "100%zz"}, Case{"%4", true, "%4"}, Case{"%", true, "%"},
                        Case{"%C3%A9", false, "\xC3\xA9"}})
    EXPECT_EQ(url::pct::decode(c.in, c.plus), c.out) << c.in;

  // segment_chars keeps sub-delimiters, ":" and "@" but encodes "/", "%", "?", "#" and non-ASCII
  // bytes; query_value_chars keeps "=", "/" and "?" but encodes "&", ";", "+" and ",";
  // query_key_chars also encodes "=".
  EXPECT_EQ(url::pct::encode("a b/\xC3\xA9%?#", url::pct::segment_chars), "a%20b%2F%C3%A9%25%3F%23");
  EXPECT_EQ(url::pct::encode("-._~!$&'()*+,;=:@", url::pct::segment_chars), "-._~!$&'()*+,;=:@");
  EXPECT_EQ(url::pct::encode("a=b&c;d+e,f/g?h", url::pct::query_value_chars), "a=b%26c%3Bd%2Be%2Cf/g?h");
  EXPECT_EQ(url::pct::encode("a=b", url::pct::query_key_chars), "a%3Db");
}

}  // namespace
