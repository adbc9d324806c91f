#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/uuid.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/param_names.hpp"
#include "platform/log/log.hpp"
#include "url/dispatch.hpp"
#include "url/url.hpp"

namespace {

using url::Method;

// The server's table in its order; the payload is the row number.
const std::vector<url::Entry<int>> table{
    {url::root, 1},
    {url::all_builds, 2},
    {url::failed_builds, 3},
    {url::job, 4},
    {url::job_with_failed, 5},
    {url::redirect_latest, 6},
    {url::redirect_latest_empty, 7},
    {url::job_build, 8},
    {url::job_build_file, 9},
    {url::job_build_static_file, 10},
    {url::job_build_viz, 11},
    {url::exec, 12},
    {url::attestation, 22},
    {url::attestations, 23},
    {url::post_attestation, 24},
    {url::attestations_by_digest, 25},
    {url::keys, 26},
    {url::redirect_main_binary, 13},
    {url::compare_builds, 14},
    {url::compare_diffoscope, 21},
    {url::hash, 15},
    {url::robots, 16},
    {url::upload, 17},
    {url::upload_binary, 18},
    {url::img_tamsor_logo, 19},
    {url::img_tamsor_logo_black_writing, 20},
};

const std::string U = "3f2a6c1e-8b0d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string U_UPPER = "3F2A6C1E-8B0D-4E5F-9A7B-1C2D3E4F5A6B";

base::Uuid uuid(const std::string& s) { return *base::parse_uuid(s); }

// "GET" and "POST"; every other method has no routes.
std::optional<url::Method> method_of(std::string_view method) {
  if (method == "GET") return url::Method::Get;
  if (method == "POST") return url::Method::Post;
  return std::nullopt;
}

std::optional<url::Selected<int>> dispatch(const char* method, const std::string& target) {
  return url::dispatch(method_of(method), url::prepare(target), table);
}

// Captures every log line of the URL source while alive.
struct LogCapture : test_support::LogCapture {
  LogCapture() : test_support::LogCapture({&url::log_source()}) {}
};

struct RowCase {
  const char* method;
  std::string target;
  int row;  // 0: no route takes it
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

class Dispatch : public testing::TestWithParam<RowCase> {};

TEST_P(Dispatch, TakesTheFirstMatchingRoute) {
  const auto& c = GetParam();
  LogCapture quiet;  // keeps bad-UUID lines out of the test output
  const auto selected = dispatch(c.method, c.target);
  EXPECT_EQ(selected ? selected->entry->payload : 0, c.row) << c.method << " " << c.target;
}

const std::string B = "/job/J/build/" + U;

// A case's request as its name reads: the UUID written as "uuid", or "UUID"
// where it is in upper case.
std::string request_name(const char* method, std::string target) {
  for (const auto& [id, word] : {std::pair{U, "uuid"}, std::pair{U_UPPER, "UUID"}})
    for (auto at = target.find(id); at != std::string::npos; at = target.find(id, at))
      target.replace(at, id.size(), word);
  return method + (" " + target);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    testing::Values(
        RowCase{"GET", "/", 1}, RowCase{"GET", "//", 0}, RowCase{"GET", "/?x=1", 0},
        RowCase{"GET", "/all-builds", 2}, RowCase{"GET", "/all-builds/", 2}, RowCase{"GET", "/all-builds?x=1", 0},
        RowCase{"GET", "/failed-builds?count=5", 3}, RowCase{"GET", "/failed-builds", 3},
        // Trailing slash: one is allowed, two are not; segments are non-empty.
        RowCase{"GET", "/job/foo", 4}, RowCase{"GET", "/job/foo/", 4}, RowCase{"GET", "/job/foo//", 0},
        RowCase{"GET", "/job/foo?platform=p", 4}, RowCase{"GET", "/job/", 0}, RowCase{"GET", "/job", 0},
        RowCase{"GET", "/jobs/foo", 0}, RowCase{"GET", "/job/foo/failed", 5},
        RowCase{"GET", "/job/foo/failed/?platform=p", 5},
        // "latest" also fits a UUID position; table order settles it.
        RowCase{"GET", "/job/J/build/latest/f/x", 6}, RowCase{"GET", "/job/J/build/latest", 7},
        RowCase{"GET", "/job/J/build/latest/", 7}, RowCase{"GET", "/job/J/build/latest?platform=p", 7},
        RowCase{"GET", B, 8}, RowCase{"GET", B + "/", 8}, RowCase{"GET", "/job/J/build/" + U_UPPER, 8},
        RowCase{"GET", B + "xyz", 8}, RowCase{"GET", B + "/f/bin/x.hvt", 9}, RowCase{"GET", B + "/f/", 0},
        RowCase{"GET", B + "/script", 10}, RowCase{"GET", B + "/console/", 10}, RowCase{"GET", B + "/viztreemap", 11},
        RowCase{"GET", B + "/vizdependencies", 11}, RowCase{"GET", B + "/exec", 12},
        RowCase{"GET", B + "/main-binary", 13}, RowCase{"GET", B + "/all.tar.gz", 0},
        RowCase{"GET", B + "/attestation", 22}, RowCase{"GET", B + "/attestations", 23},
        RowCase{"POST", B + "/attestation", 24}, RowCase{"POST", B + "/attestations", 0},
        RowCase{"GET", "/attestations?sha256=AB", 25}, RowCase{"GET", "/attestations", 0},
        RowCase{"GET", "/keys", 26}, RowCase{"POST", "/keys", 0},
        RowCase{"GET", "/compare/" + U + "/" + U_UPPER, 14}, RowCase{"GET", "/compare/" + U + "/" + U + "?x=1", 0},
        RowCase{"GET", "/compare/" + U + "/" + U + "/diffoscope?path=a%2Fb", 21},
        // The query is sorted before matching; the parameter may sit anywhere.
        RowCase{"GET", "/hash?sha256=AB", 15}, RowCase{"GET", "/hash?x=1&sha256=AB", 15},
        RowCase{"GET", "/hash?a=1&sha256=ab&z=2", 15}, RowCase{"GET", "/hash?sha256=abc", 0},
        RowCase{"GET", "/hash?sha256=", 0}, RowCase{"GET", "/hash?sha256=zz", 0}, RowCase{"GET", "/hash", 0},
        RowCase{"GET", "/hash?sha=ab", 0}, RowCase{"GET", "/robots.txt", 16}, RowCase{"GET", "/robots.txt?x", 16},
        RowCase{"POST", "/upload", 17}, RowCase{"POST", "/upload?x=1", 0}, RowCase{"GET", "/upload", 0},
        RowCase{"POST", "/job/J/platform/P/upload", 18}, RowCase{"POST", "/job/J/platform/P/upload?binary_name=b", 18},
        RowCase{"GET", "/job/J/platform/P/upload", 0}, RowCase{"POST", "/job/J", 0},
        RowCase{"GET", "/img/tamsor-logo.png", 19}, RowCase{"GET", "/img/tamsor-logo-black-writing.png", 20},
        RowCase{"GET", "/img/tamsor-logo.png?v=2", 0},
        // Methods without routes.
        RowCase{"PUT", "/", 0}, RowCase{"HEAD", "/robots.txt", 0}, RowCase{"get", "/", 0},
        // UUIDs that do not convert.
        RowCase{"GET", "/job/J/build/" + U.substr(0, 35), 0},
        RowCase{"GET", "/job/J/build/3f2a6c1e8-b0d-4e5f-9a7b-1c2d3e4f5a6b", 0},
        RowCase{"GET", "/job/J/build/3f2a6c1e-8b0d-4e5f-9a7b-1c2d3e4f5a6g", 0},
        RowCase{"GET", "/compare/" + U + "/nope", 0}),
    test_support::indexed_param_names([](const RowCase& c) { return request_name(c.method, c.target); }));

struct CaptureCase {
  const char* method;
  std::string target;
  url::Captures captures;
};
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

class Capture : public testing::TestWithParam<CaptureCase> {};

TEST_P(Capture, HandsTypedValuesInPatternOrder) {
  const auto& c = GetParam();
  const auto selected = dispatch(c.method, c.target);
  ASSERT_TRUE(selected) << c.target;
  EXPECT_EQ(selected->captures, c.captures) << c.target;
}

using S = std::string;

INSTANTIATE_TEST_SUITE_P(
    Values, Capture,
    testing::Values(
        CaptureCase{"GET", "/", {}},
        // Path text reaches the handler undecoded, also when a query follows.
        CaptureCase{"GET", "/job/a%20b%2Fc", {S("a%20b%2Fc")}},
        CaptureCase{"GET", "/job/a+b%2F/failed?platform=x", {S("a+b%2F")}},
        CaptureCase{"GET", "/job/J/build/latest/f/bin/x%20y.hvt", {S("J"), S("f/bin/x%20y.hvt")}},
        CaptureCase{"GET", "/job/J/build/latest/f/x/", {S("J"), S("f/x/")}},
        CaptureCase{"GET", "/job/J/build/" + U_UPPER + "xyz", {S("J"), uuid(U)}},
        CaptureCase{"GET", B + "/f/a//b", {S("J"), uuid(U), S("a//b")}},
        CaptureCase{"GET", B + "/script", {S("J"), uuid(U), url::ScriptOrConsole::Script}},
        CaptureCase{"GET", B + "/console", {S("J"), uuid(U), url::ScriptOrConsole::Console}},
        CaptureCase{"GET", B + "/viztreemap", {S("J"), uuid(U), url::Viz::Treemap}},
        CaptureCase{"GET", B + "/vizdependencies", {S("J"), uuid(U), url::Viz::Dependencies}},
        CaptureCase{"GET", "/compare/" + U_UPPER + "/" + U, {uuid(U), uuid(U)}},
        CaptureCase{"GET", "/hash?x=1&sha256=ABcd01&sha256=ff", {url::Bytes{"\xAB\xCD\x01"}}},
        CaptureCase{"POST", "/job/J/platform/P%20Q/upload", {S("J"), S("P%20Q")}}),
    test_support::indexed_param_names([](const CaptureCase& c) { return request_name(c.method, c.target); }));

TEST(Dispatcher, MalformedUuidIsLoggedAndLeavesTheRequestToLaterRoutes) {
  for (const std::string& segment :
       {U.substr(0, 35), std::string("3f2a6c1e8-b0d-4e5f-9a7b-1c2d3e4f5a6b"), std::string("latestx")}) {
    LogCapture log;
    EXPECT_FALSE(dispatch("GET", "/job/J/build/" + segment + "/exec")) << segment;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "vardek-web.url ERROR bad uuid \"" + segment + "\"",
                               "vardek-web.url DEBUG route converter raised exception: invalid argument: bad uuid",
                           }));
  }
}

TEST(Dispatcher, ConvertsOnlyRoutesWhosePatternMatched) {
  LogCapture log;
  EXPECT_FALSE(dispatch("GET", "/compare/nope/nope?x=1"));  // no-query rule fails first
  EXPECT_TRUE(dispatch("GET", "/job/J/build/" + U_UPPER + "xyz"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(Dispatcher, FallsThroughToALaterRouteWhenAConversionFails) {
  // Same pattern, two routes: the first cannot convert, the second takes it.
  const std::vector<url::Entry<const char*>> t{
      {url::route(Method::Get, url::Path{} / url::lit("x") / url::uuid("id"), url::QueryRule::Any), "uuid"},
      {url::route(Method::Get, url::Path{} / url::lit("x") / url::text("name"), url::QueryRule::Any), "text"},
  };
  LogCapture log;
  const auto s = url::dispatch(Method::Get, url::prepare("/x/name"), t);
  ASSERT_TRUE(s);
  EXPECT_STREQ(s->entry->payload, "text");
  EXPECT_EQ(s->captures, url::Captures{S("name")});
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Build, PrintsEachRouteFromItsValues) {
  struct Case {
    url::Route route;
    url::Captures values;
    std::string expected;
  };
  const std::vector<Case> cases{
      {url::root, {}, "/"},
      {url::all_builds, {}, "/all-builds"},
      {url::job, {S("a b")}, "/job/a b"},  // texts are printed as given
      {url::redirect_latest, {S("J"), S("f/x")}, "/job/J/build/latest/f/x"},
      {url::job_build, {S("J"), uuid(U_UPPER)}, B},
      {url::job_build_static_file, {S("J"), uuid(U), url::ScriptOrConsole::Console}, B + "/console"},
      {url::job_build_viz, {S("J"), uuid(U), url::Viz::Dependencies}, B + "/vizdependencies"},
      {url::compare_builds, {uuid(U), uuid(U)}, "/compare/" + U + "/" + U},
      {url::hash, {url::Bytes{"\xAB\x01"}}, "/hash?sha256=ab01"},
      {url::upload_binary, {S("J"), S("P")}, "/job/J/platform/P/upload"},
      {url::img_tamsor_logo, {}, "/img/tamsor-logo.png"},
  };
  for (const Case& c : cases) {
    const std::string built = url::build(c.route, c.values);
    EXPECT_EQ(built, c.expected);
    // What is built is taken by the same declaration, with the same values.
    const auto m = url::match(c.route, url::prepare(built));
    ASSERT_TRUE(std::holds_alternative<url::Captures>(m)) << built;
    EXPECT_EQ(std::get<url::Captures>(m), c.values) << built;
  }
}

TEST(Build, RejectsValuesThatDoNotFit) {
  const std::vector<std::pair<url::Route, url::Captures>> cases{
      {url::job, {}},
      {url::job, {S("a"), S("b")}},
      {url::job_build, {S("J"), S("not a uuid value")}},
      {url::hash, {S("ab")}},
  };
  for (const auto& [route, values] : cases) EXPECT_THROW(url::build(route, values), std::invalid_argument);
}

TEST(Route, RejectsMalformedDeclarations) {
  using url::Path;
  EXPECT_THROW(url::route(Method::Get, Path{} / url::rest("r") / url::lit("x"), url::QueryRule::Any),
               std::invalid_argument);
  EXPECT_THROW(url::route(Method::Get, Path{}, url::QueryRule::Named, Path{} / url::lit("k")), std::invalid_argument);
  EXPECT_THROW(url::route(Method::Get, Path{}, url::QueryRule::Named), std::invalid_argument);
  EXPECT_THROW(url::route(Method::Get, Path{}, url::QueryRule::Any, Path{} / url::hex("k")), std::invalid_argument);
  Path full;
  for (std::size_t i = 0; i < Path::capacity; ++i) full = full / url::lit("s");
  EXPECT_THROW(full / url::lit("s"), std::length_error);
}

}  // namespace
