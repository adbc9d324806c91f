// Comparing two uploaded builds through the real server: the page with its
// sections and table of contents, the JSON document, and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/db_store.hpp"

namespace {

using db_store::record;

std::string switch_export(const std::string& hello_version, const std::string& extra) {
  return "opam-version: \"2.0\"\n"
         "roots: [ \"hello." + hello_version + "\" ]\n"
         "installed: [ \"dune.3.16.0\" \"hello." + hello_version + "\" " + extra + "]\n";
}

std::vector<vardek::output_file> inputs(const std::string& sw, const std::string& env, const std::string& pkgs) {
  return {{"opam-switch", sw}, {"build-environment", env}, {"system-packages", pkgs}};
}

struct Compare : ::testing::Test {
  db_store::Store store;
  vardek::exec left = record("hello", 0, 5, "bin-1",
                             inputs(switch_export("1.0", ""), "HOME=/root\nPATH=/bin\n", "libc-2.36\ngmp-6.2\n"));
  vardek::exec right = record("hello", 10, 15, "bin-2",
                              inputs(switch_export("1.1", "\"fmt.0.9.0\" "), "HOME=/root\nPATH=/usr/bin\nCC=gcc\n",
                                     "libc-2.36\n"));
  std::string target = "/compare/" + base::to_string(left.uuid) + "/" + base::to_string(right.uuid);

  void SetUp() override {
    store.upload(left);
    store.upload(right);
  }
  harness::Response get(const std::string& t, bool json = false) const {
    harness::Server server(store.dir);
    harness::RequestOptions opts;
    if (json) opts.headers.emplace_back("Accept", "application/json");
    return server.get(t, opts);
  }
};

TEST_F(Compare, PageShowsOnlyNonEmptySectionsWithTheirCounts) {
  auto page = get(target);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Comparing builds " + base::to_string(left.uuid) + " and " + base::to_string(right.uuid)),
            std::string::npos);
  for (const char* present : {"opam-packages-installede", "opam-packages-version-diff", "env-added", "env-changed",
                              "pkgs-removed"})
    EXPECT_NE(page.body.find(std::string("id=\"") + present + "\""), std::string::npos) << present;
  for (const char* absent : {"opam-packages-removed", "env-removed", "pkgs-added", "pkgs-changed"})
    EXPECT_EQ(page.body.find(std::string("id=\"") + absent + "\""), std::string::npos) << absent;
  // The reverse comparison is linked from the page.
  EXPECT_NE(page.body.find("/compare/" + base::to_string(right.uuid) + "/" + base::to_string(left.uuid)),
            std::string::npos);
}

TEST_F(Compare, JsonDocumentNamesTheDifferences) {
  auto r = get(target, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto doc = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(doc.dump().size(), r.body.size()) << "compact form";
  std::string text = doc.dump();
  for (const char* word : {"\"CC\"", "\"/usr/bin\"", "\"gmp\"", "\"fmt\"", "\"1.1\""})
    EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
}

TEST_F(Compare, MissingBuildsOrInputsGiveTheNotFoundPage) {
  auto bare = record("bare", 20, 25, "bin-3", {{"opam-switch", switch_export("1.0", "")}});
  store.upload(bare);
  for (const std::string& t : {"/compare/" + base::to_string(left.uuid) + "/" + base::to_string(bare.uuid),
                               "/compare/" + base::to_string(left.uuid) + "/" + base::to_string(base::uuid_v4())})
    EXPECT_EQ(get(t).status, 404) << t;
  EXPECT_EQ(get(target + "?x=1").status, 404) << "the route takes no query";
}

TEST_F(Compare, AnUnusableSwitchExportIsAServerError) {
  auto pinned = record("hello", 30, 35, "bin-4",
                       inputs(switch_export("1.0", "") + "pinned: [ \"hello.1.0\" ]\n", "A=1\n", "libc-2.36\n"));
  store.upload(pinned);
  auto r = get("/compare/" + base::to_string(left.uuid) + "/" + base::to_string(pinned.uuid));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal server error\n");
}

}  // namespace
