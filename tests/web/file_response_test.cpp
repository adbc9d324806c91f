// The embedded logos and the handler that serves them.
#include "web/file_response.hpp"
#include "web/routes.hpp"
#include "platform/base/sha256.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "assets/assets.hpp"
#include "platform/base/hex.hpp"
#include "tests/support/param_names.hpp"

namespace {

using base::sha256;

// Reads four bytes at `at` as a big-endian number; each byte goes through unsigned char first so
// bytes of 0x80 and above do not sign-extend, and bytes 00 00 02 80 give 640.
std::uint32_t be32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

struct Image {
  const char* name;
  std::string_view bytes;
  std::string_view digest;
};
void PrintTo(const Image& i, std::ostream* os) { *os << i.name; }

class Logos : public testing::TestWithParam<Image> {};

TEST_P(Logos, AreRgbaPngsOfTheLogoSizeWithTheirDigests) {
  const Image& img = GetParam();
  // 33 bytes cover the 8-byte signature and the whole IHDR chunk (4 length, 4 type, 13 data, 4
  // CRC), so the reads at offsets up to 25 stay in range.
  ASSERT_GT(img.bytes.size(), 33u);
  EXPECT_EQ(img.bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(img.bytes.substr(12, 4), "IHDR");
  // IHDR data starts at 16: width at 16 and height at 20, so every logo is 640 by 243.
  EXPECT_EQ(be32(img.bytes, 16), 640u);
  EXPECT_EQ(be32(img.bytes, 20), 243u);
  EXPECT_EQ(img.bytes[24], 8);  // bits per channel
  EXPECT_EQ(img.bytes[25], 6);  // RGBA
  // The last chunk is 4 bytes of length, "IEND" and a 4-byte CRC, so its type sits 8 bytes from
  // the end.
  EXPECT_EQ(img.bytes.substr(img.bytes.size() - 8, 4), "IEND");
  EXPECT_EQ(img.digest, sha256(img.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    All, Logos,
    testing::Values(Image{"light lettering", assets::tamsor_logo(), assets::digest::tamsor_logo()},
                    Image{"black lettering", assets::tamsor_logo_black_writing(),
                          assets::digest::tamsor_logo_black_writing()}),
    test_support::param_names([](const Image& i) { return i.name; }));

TEST(Logos, AreTwoDifferentImages) { EXPECT_NE(assets::tamsor_logo(), assets::tamsor_logo_black_writing()); }

TEST(PngEtag, IsTheQuotedLowerCaseHexDigest) {
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  // 32 bytes of 0xAB become 64 "ab" pairs inside double quotes, which shows that the hex is lower
  // case.
  EXPECT_EQ(vardek_web::png_etag(std::string(32, '\xAB')), "\"" + ab + "\"");
  EXPECT_EQ(vardek_web::png_etag(std::string("\x00\x01\xfe\xff", 4)), "\"0001feff\"");
}

// Asks for the logo path, with an if-none-match header only when a tag is given.
http::Request with_if_none_match(std::optional<std::string> tag) {
  http::Request req;
  req.target = "/img/tamsor-logo.png";
  if (tag) req.headers.emplace_back("if-none-match", *tag);
  return req;
}

struct Revalidation {
  const char* name;
  std::optional<std::string> if_none_match;
  int status;
};
void PrintTo(const Revalidation& r, std::ostream* os) { *os << r.name; }

// The digest of the body "image"; `tag` is the quoted hex that png_etag must produce for it.
const std::string digest = sha256("image");
const std::string tag = "\"" + base::hex_encode(digest) + "\"";

class PngResponse : public testing::TestWithParam<Revalidation> {};

TEST_P(PngResponse, AnswersNotModifiedWhenTheTagMatches) {
  const std::string etag = vardek_web::png_etag(digest);
  ASSERT_EQ(etag, tag);
  http::Response res = vardek_web::png_response(with_if_none_match(GetParam().if_none_match), etag, "image");
  EXPECT_EQ(res.status, GetParam().status);
  // A 304 carries only the etag header and an empty body with omit_body set, while a 200 adds the
  // content type and the image.
  if (res.status == 304) {
    EXPECT_TRUE(res.omit_body);
    EXPECT_EQ(res.headers, (http::Headers{{"etag", tag}}));
    EXPECT_EQ(std::get<std::string>(res.body), "");
  } else {
    EXPECT_FALSE(res.omit_body);
    EXPECT_EQ(res.headers, (http::Headers{{"content-type", "image/png"}, {"etag", tag}}));
    EXPECT_EQ(std::get<std::string>(res.body), "image");
  }
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A 304 is expected for "*", the exact tag, a weak "W/" form, or the tag as an element of a
// comma-separated list with spaces around elements. The unquoted or upper-case hex, the tag inside
// a longer quoted value, a list with a malformed element after the tag, and an empty header all
// give 200.
INSTANTIATE_TEST_SUITE_P(
    All, PngResponse,
    testing::Values(Revalidation{"no header", std::nullopt, 200}, Revalidation{"exact tag", tag, 304},
                    Revalidation{"star", "*", 304}, Revalidation{"unquoted", tag.substr(1, 64), 200},
                    Revalidation{"upper case", upper(tag), 200}, Revalidation{"weak", "W/" + tag, 304},
                    Revalidation{"list with the tag", "\"x\", " + tag, 304},
                    Revalidation{"list with the weak tag", "\"x\",W/" + tag + " , \"y\"", 304},
                    Revalidation{"list without the tag", "\"x\", W/\"y\"", 200},
                    Revalidation{"tag inside a longer one", "\"x" + tag.substr(1), 200},
                    Revalidation{"list broken after the tag", tag + ", x", 200},
                    Revalidation{"tag with a space", tag + " ", 304}, Revalidation{"empty", "", 200}),
    test_support::param_names([](const Revalidation& r) { return r.name; }));

TEST(PngAsset, HandlerServesTheImageWithItsTag) {
  vardek_web::RouteHandler handler = vardek_web::png_asset(assets::digest::tamsor_logo(), assets::tamsor_logo());
  // The handler is a coroutine: each request is spawned on its own io_context, an exception is
  // rethrown from the completion handler, and io.run returns once the response is stored.
  auto run = [&](http::Request req) {
    boost::asio::io_context io;
    std::optional<http::Response> out;
    url::Target target = url::prepare(req.target);
    boost::asio::co_spawn(io, handler(req, target, url::Captures{}), [&](std::exception_ptr e, http::Response r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run();
    return *out;
  };
  // The expected tag is computed from the image bytes, so the handler's digest argument has to
  // equal their SHA-256.
  const std::string etag = "\"" + base::hex_encode(sha256(assets::tamsor_logo())) + "\"";
  http::Response full = run(with_if_none_match(std::nullopt));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.headers, (http::Headers{{"content-type", "image/png"}, {"etag", etag}}));
  EXPECT_EQ(std::get<std::string>(full.body), assets::tamsor_logo());
  EXPECT_EQ(run(with_if_none_match(etag)).status, 304);
}

}  // namespace
