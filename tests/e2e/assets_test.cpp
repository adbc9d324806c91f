// The logos and the not-found page, served by the real server.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"

namespace {

// Hex of the SHA-256 of a body, the form these logo entity tags take inside their quotes.
std::string sha256_hex(const std::string& data) { return base::hex_encode(base::sha256(data)); }

// One data directory and one server serve the whole suite; teardown deletes the server before the
// directory it was built on.
class Served : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new harness::DataDir;
    server_ = new harness::Server(*dir_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static harness::DataDir* dir_;
  static harness::Server* server_;
};
harness::DataDir* Served::dir_ = nullptr;
harness::Server* Served::server_ = nullptr;

TEST_F(Served, LogosCarryTheirDigestAsEntityTag) {
  std::string bodies[2];
  int i = 0;
  for (const char* path : {"/img/tamsor-logo.png", "/img/tamsor-logo-black-writing.png"}) {
    SCOPED_TRACE(path);
    harness::Response r = server_->get(path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/png");
    // The first eight bytes are the PNG file signature.
    EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    const std::string etag = "\"" + sha256_hex(r.body) + "\"";
    EXPECT_EQ(r.header("etag"), etag);
    // Neither header is sent: the entity tag is the only validator.
    EXPECT_EQ(r.header("cache-control"), "");
    EXPECT_EQ(r.header("last-modified"), "");

    harness::Response again = server_->get(path, {.headers = {{"If-None-Match", etag}}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("etag"), etag);
    // A 304 repeats the tag but carries neither type nor length.
    EXPECT_EQ(again.header("content-type"), "");
    EXPECT_EQ(again.header("content-length"), "");

    // The wildcard, the weak form of the tag, and a list that holds it each count as a match.
    for (const std::string& matching : {std::string("*"), "W/" + etag, "\"0\", " + etag}) {
      EXPECT_EQ(server_->get(path, {.headers = {{"If-None-Match", matching}}}).status, 304) << matching;
    }
    // The 64 hex digits without their quotes are not a tag, so the full body comes back.
    harness::Response full = server_->get(path, {.headers = {{"If-None-Match", etag.substr(1, 64)}}});
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, r.body);
    bodies[i++] = r.body;
  }
  EXPECT_NE(bodies[0], bodies[1]);
}

TEST_F(Served, UnknownTargetsGetTheNotFoundPage) {
  // A query string makes even a logo's path unknown.
  for (const char* target : {"/img/tamsor-logo.png?x=1", "/no/such/page"}) {
    SCOPED_TRACE(target);
    harness::Response r = server_->get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body.rfind("<!DOCTYPE html>\n<html><head><title>Page not found</title>", 0), 0u);
    EXPECT_NE(r.body.find("<h2 style=\"padding-top: 33vh\">This page does not exist</h2>"
                          "<p>You requested the page " +
                          std::string(target) + "</p>"),
              std::string::npos);
    EXPECT_EQ(r.body.find("Go back to "), std::string::npos);
  }
  harness::Response escaped = server_->get("/%3Cscript%3E<b>");
  EXPECT_EQ(escaped.status, 404);
  // Angle brackets in the echoed target are escaped; percent escapes are left as sent.
  EXPECT_NE(escaped.body.find("You requested the page /%3Cscript%3E&lt;b&gt;</p>"), std::string::npos);
}

}  // namespace
