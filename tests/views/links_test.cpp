/*
 * Checks the link builders in the links namespace by comparing each built link, byte for byte,
 * with the path and query it should produce, including how path segments, query values and query
 * keys are percent-encoded. A second test maps every artifact variant to its path suffix. A third
 * checks how queries_aux appends key/value pairs to a URL that may already carry a query or a
 * fragment. The last test feeds built links through url::prepare and url::match, confirming that
 * each is taken by the route it targets with the same values it was built from.
 */
#include "views/links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/param_names.hpp"
#include "url/dispatch.hpp"
#include "url/url.hpp"

namespace {

using namespace links;
using A = job_build_artifact::Artifact;

// L is parsed from upper-case hex, but the expected links use the lower-case l, so every UUID case
// also checks that UUIDs are written in lower case whatever case they were parsed from.
const base::Uuid L = *base::parse_uuid("3F2A6C1E-8B0D-4E5F-9A7B-1C2D3E4F5A6B");
const base::Uuid R = *base::parse_uuid("00000000-0000-4000-8000-00000000000a");
const std::string l = "3f2a6c1e-8b0d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string r = "00000000-0000-4000-8000-00000000000a";

struct LinkCase {
  std::string built;
  std::string expected;
};
// Makes gtest print only the expected link of a failing case instead of the struct's raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.expected; }

// A case's expected link as its name reads: the two UUIDs written as L and R.
std::string link_name(std::string link) {
  // Each UUID is replaced in turn. The next search starts where the one-letter word was written,
  // which cannot contain the UUID again, so the loop ends. For example "/compare/" + l + "/" + r
  // becomes "/compare/L/R".
  for (const auto& [id, word] : {std::pair{l, "L"}, std::pair{r, "R"}})
    for (auto at = link.find(id); at != std::string::npos; at = link.find(id, at)) link.replace(at, id.size(), word);
  return link;
}

class Links : public testing::TestWithParam<LinkCase> {};

// The built link is computed once, when the case list is instantiated, so each case checks exactly
// one builder call against its literal.
TEST_P(Links, AreEncodedExactly) { EXPECT_EQ(GetParam().built, GetParam().expected); }

// Test names come from link_name of each expected link, so a failing case shows its link with the
// UUIDs shortened to L and R.
INSTANTIATE_TEST_SUITE_P(
    All, Links,
    testing::Values(
        LinkCase{job::make("foo"), "/job/foo"},
        LinkCase{job::make("a b/c"), "/job/a%20b%2Fc"},
        LinkCase{job::make("a b/c", {job::Platform{"x y"}}), "/job/a%20b%2Fc?platform=x%20y"},
        LinkCase{job::make("j", {job::Platform{"a&b;c+d,e=f/g?h"}}), "/job/j?platform=a%26b%3Bc%2Bd%2Ce=f/g?h"},
        LinkCase{job::make("j", {job::Platform{"p"}, job::Platform{"q"}}), "/job/j?platform=p&platform=q"},
        LinkCase{job::make_failed("foo"), "/job/foo/failed"},
        LinkCase{job::make_failed("a b", {job::Platform{"p"}}), "/job/a%20b/failed?platform=p"},
        // Every byte outside pchar, non-ASCII included, in upper-case hexadecimal.
        LinkCase{job::make("%?#\xC3\xA9\x7F"), "/job/%25%3F%23%C3%A9%7F"},
        LinkCase{job::make("-._~!$&'()*+,;=:@"), "/job/-._~!$&'()*+,;=:@"},
        LinkCase{job_build::make("a b", L), "/job/a%20b/build/" + l},
        LinkCase{job_build_artifact::make_from_string("J", L, "f/a b?"), "/job/J/build/" + l + "/f/a b?"},
        LinkCase{job_build_artifact::make("J", L, job_build_artifact::File{"bin/foo bar.hvt"}),
                 "/job/J/build/" + l + "/f/bin/foo%20bar.hvt"},
        LinkCase{job_build_artifact::make("J", L, job_build_artifact::Console{}), "/job/J/build/" + l + "/console"},
        LinkCase{compare_builds::make(L, R), "/compare/" + l + "/" + r},
        LinkCase{compare_builds::make_diffoscope(L, R), "/compare/" + l + "/" + r + "/diffoscope"},
        LinkCase{compare_builds::make_diffoscope(L, R, "bin/a b&c,d#e"),
                 "/compare/" + l + "/" + r + "/diffoscope?path=bin/a%20b%26c%2Cd%23e"},
        LinkCase{failed_builds::make(20, 40), "/failed-builds?count=20&start=40"},
        LinkCase{failed_builds::make(-1, 0), "/failed-builds?count=-1&start=0"},
        LinkCase{feed::make(), "/feed.atom"},
        LinkCase{job::make_feed("a b/c", {job::Platform{"x&y"}}), "/job/a%20b%2Fc/feed.atom?platform=x%26y"},
        LinkCase{failed_builds::make_feed(), "/failed-builds/feed.atom"},
        LinkCase{failed_builds::make_feed("a b"), "/failed-builds/feed.atom?platform=a%20b"},
        LinkCase{tamsor_logo(), "/img/tamsor-logo.png"},
        LinkCase{tamsor_logo_black_writing(), "/img/tamsor-logo-black-writing.png"},
        LinkCase{pp_path("a b/c%/d"), "a%20b/c%25/d"},
        LinkCase{pp_path("a//b/"), "a//b/"}),
    test_support::indexed_param_names([](const LinkCase& c) { return link_name(c.expected); }));

// The named variants map to fixed words, while File becomes "f/" followed by its path encoded
// segment by segment with the slashes kept, as "\xFF/#" becoming "f/%FF/%23" shows.
TEST(EncodeArtifact, NamesEachCase) {
  const std::vector<std::pair<A, std::string>> cases{
      {job_build_artifact::MainBinary{}, "main-binary"},
      {job_build_artifact::Script{}, "script"},
      {job_build_artifact::Console{}, "console"},
      {job_build_artifact::VizTreemap{}, "viztreemap"},
      {job_build_artifact::VizDependencies{}, "vizdependencies"},
      {job_build_artifact::Attestation{}, "attestation"},
      {job_build_artifact::Attestations{}, "attestations"},
      {job_build_artifact::File{"bin/foo bar.hvt"}, "f/bin/foo%20bar.hvt"},
      {job_build_artifact::File{"x.tar.gz"}, "f/x.tar.gz"},
      {job_build_artifact::File{"\xFF/#"}, "f/%FF/%23"},
  };
  for (const auto& [artifact, expected] : cases) EXPECT_EQ(job_build_artifact::encode_artifact(artifact), expected);
}

// Empty params leave the URL as it is, an existing query gets "&" before the new pairs, a bare
// trailing "?" gets no extra separator, and a fragment stays after the query.
TEST(QueriesAux, AppendsEncodedPairsToTheUrl) {
  using P = queries_aux::Params;
  struct Case {
    std::string url;
    P params;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"/x", {}, "/x"},
      {"/x?a=1", {}, "/x?a=1"},
      {"/x", {{"k", {"v"}}}, "/x?k=v"},
      {"/x?a=1", {{"b", {"2"}}}, "/x?a=1&b=2"},
      {"/x?", {{"b", {"2"}}}, "/x?b=2"},
      {"/x#top", {{"k", {"v"}}}, "/x?k=v#top"},
      // Several values join with ","; a key without values stands alone.
      {"/x", {{"k", {"a,b", "c"}}, {"flag", {}}}, "/x?k=a%2Cb,c&flag"},
      // "=" is encoded in keys only.
      {"/x", {{"a=b", {"c=d"}}}, "/x?a%3Db=c=d"},
      {"/x", {{"k y", {"+&;"}}}, "/x?k%20y=%2B%26%3B"},
  };
  // The input URL is streamed on failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(queries_aux::add_raw(c.url, c.params), c.expected) << c.url;

  const std::vector<int> ints{1, 2};
  // add turns each element into a key and its values through the given function, so the two ints
  // give the key n twice, in input order.
  EXPECT_EQ(queries_aux::add([](int i) { return std::pair{std::string("n"), std::vector{std::to_string(i)}}; },
                             ints, "/y"),
            "/y?n=1&n=2");
}

// Every link is taken by the route it was built for, with the same values.
TEST(LinkRoutes, AreTakenByTheirRoutes) {
  using S = std::string;
  struct Case {
    std::string link;
    url::Route route;
    url::Captures captures;
  };
  // Names are captured still percent-encoded, as in S("a%20b%2Fc"), while UUIDs, the
  // script/console choice and the viz kind are captured as parsed values.
  const std::vector<Case> cases{
      {job::make("a b/c", {job::Platform{"x y"}}), url::job, {S("a%20b%2Fc")}},
      {job::make_failed("a b/c"), url::job_with_failed, {S("a%20b%2Fc")}},
      {job_build::make("J", L), url::job_build, {S("J"), L}},
      {job_build_artifact::make("J", L, job_build_artifact::File{"bin/a b"}),
       url::job_build_file,
       {S("J"), L, S("bin/a%20b")}},
      {job_build_artifact::make("J", L, job_build_artifact::Script{}),
       url::job_build_static_file,
       {S("J"), L, url::ScriptOrConsole::Script}},
      {job_build_artifact::make("J", L, job_build_artifact::VizTreemap{}), url::job_build_viz,
       {S("J"), L, url::Viz::Treemap}},
      {job_build_artifact::make("J", L, job_build_artifact::MainBinary{}), url::redirect_main_binary, {S("J"), L}},
      {compare_builds::make(L, R), url::compare_builds, {L, R}},
      {failed_builds::make(20, 40), url::failed_builds, {}},
      {tamsor_logo(), url::img_tamsor_logo, {}},
      {tamsor_logo_black_writing(), url::img_tamsor_logo_black_writing, {}},
      {std::string(root), url::root, {}},
  };
  for (const Case& c : cases) {
    const auto m = url::match(c.route, url::prepare(c.link));
    // ASSERT stops the iteration when the match yields anything but Captures, because std::get
    // below would otherwise throw std::bad_variant_access.
    ASSERT_TRUE(std::holds_alternative<url::Captures>(m)) << c.link;
    EXPECT_EQ(std::get<url::Captures>(m), c.captures) << c.link;
  }
}

}  // namespace
