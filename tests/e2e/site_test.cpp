// vardek-web --site-config: the operator's front page and logo served by the
// real server, and a bad configuration refused at start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.hpp"

namespace {

// Starts the real vardek-web with and without a --site-config file and checks over HTTP what the
// front page, the failed-builds page and /img/site-logo serve. The last test runs the binary
// directly with bad files and reads its exit status and stderr. kPng is built with an explicit
// length of 16 because its bytes contain NULs, at which the C-string constructor would stop; the
// logo test compares the served body with it byte for byte.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST(SiteConfig, TheFrontPageIsTheOperators) {
  harness::DataDir dir;
  harness::write_file(dir.config + "/logo.png", kPng);
  // The title holds angle brackets and the body a raw img tag with an event handler, so the checks
  // below can see that the title is escaped, the Markdown is rendered and the raw HTML is dropped.
  harness::write_file(dir.config + "/site.conf",
                      "title: Builds of <Example> Org\ncontact: builds@example.org\nlogo: logo.png\n\n"
                      "We publish our **packages** daily.\n\n<img src=x onerror=alert(1)>\n");
  harness::Server server(dir, {"--site-config", dir.config + "/site.conf"});

  auto index = server.get("/");
  ASSERT_EQ(index.status, 200);
  const std::string& page = index.body;
  EXPECT_NE(page.find("<title>Builds of &lt;Example&gt; Org</title>"), std::string::npos) << page;
  EXPECT_NE(page.find(">Builds of &lt;Example&gt; Org</h1>"), std::string::npos);
  EXPECT_NE(page.find("We publish our <strong>packages</strong> daily."), std::string::npos);
  EXPECT_EQ(page.find("onerror"), std::string::npos);
  EXPECT_NE(page.find("Contact: <a href=\"mailto:builds@example.org\""), std::string::npos);
  EXPECT_NE(page.find("<img src=\"/img/site-logo\""), std::string::npos);
  EXPECT_EQ(page.find("<img src=\"/img/tamsor-logo.png\""), std::string::npos);
  EXPECT_EQ(page.find("Horizon Europe"), std::string::npos);
  // The job lists and links follow as on the built-in page.
  EXPECT_NE(page.find("View Latest Failed Builds"), std::string::npos);
  EXPECT_NE(server.get("/failed-builds").body.find("<img src=\"/img/site-logo\""), std::string::npos);

  auto logo = server.get("/img/site-logo");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header("content-type"), "image/png");
  EXPECT_EQ(logo.body, kPng);
  // The first answer's ETag, sent back as If-None-Match, must get 304 instead of the logo again.
  EXPECT_EQ(server.get("/img/site-logo", {.headers = {{"If-None-Match", logo.header("etag")}}}).status, 304);
}

TEST(SiteConfig, WithoutItTheBuiltInPageAndNoSiteLogo) {
  harness::DataDir dir;
  harness::Server server(dir);
  EXPECT_NE(server.get("/").body.find("<title>Reproducible OPAM builds</title>"), std::string::npos);
  EXPECT_EQ(server.get("/img/site-logo").status, 404);
}

TEST(SiteConfig, ABadFileStopsTheServerNamingTheFileAndTheProblem) {
  harness::DataDir dir;
  const std::string config = dir.config + "/site.conf";
  struct Case {
    std::string text;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"title: T\nlogo: absent.png\n", config + ": logo " + dir.config + "/absent.png: No such file or directory"},
      {"contact: a@b\n", config + ": no title"},
  };
  for (const auto& c : cases) {
    harness::write_file(config, c.text);
    // The binary is run directly rather than through harness::Server because it is expected to
    // exit at start; each case needs status 124 and its problem text in stderr, with the config
    // file's path in front.
    auto run = harness::run({harness::binary("vardek-web"), "--datadir", dir.data, "--configdir", dir.config,
                             "--port", "0", "--site-config", config});
    EXPECT_EQ(run.status, 124) << c.text;
    EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
  }
}

}  // namespace
