// The site configuration: its fields, the checks of the file and its logo,
// and the introduction rendered safely.
#include "web/site.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/harness.hpp"

namespace {

using vardek_web::SiteFields;

// The length is given explicitly because the bytes contain zeros, which would end a plain literal
// early.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST(SiteFields, ReadsTheFieldsThenTheIntroduction) {
  // Fields come before the first empty line, with values trimmed and `#` lines skipped. Everything
  // after that line is the introduction, kept as it is, including lines that look like fields.
  auto fields = vardek_web::parse_site_fields(
      "# our farm\ntitle:  Builds of Example Org \ncontact: builds@example.org\nlogo: logo.png\n\n"
      "Our **packages**.\n\ntitle: not a field here\n");
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(fields->title, "Builds of Example Org");
  EXPECT_EQ(fields->contact, "builds@example.org");
  EXPECT_EQ(fields->logo, "logo.png");
  EXPECT_EQ(fields->introduction, "Our **packages**.\n\ntitle: not a field here\n");

  // A lone title with no trailing newline is accepted, and contact and introduction stay empty.
  auto bare = vardek_web::parse_site_fields("title: T");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->introduction, "");
  EXPECT_EQ(bare->contact, "");
}

TEST(SiteFields, RefusalsNameTheLineAndTheProblem) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Line numbers start at 1 and include comment lines. A title that appears only after the empty
  // line belongs to the introduction, so the file still has no title.
  const std::vector<Case> cases = {
      {"", "no title"},
      {"contact: a@b\n\ntitle: T\n", "no title"},
      {"title: T\ntitel: U\n", "line 2: unknown field \"titel\" (title, contact or logo)"},
      {"title: T\ntitle: U\n", "line 2: \"title\" given twice"},
      {"title:\n", "line 1: \"title\" has no value"},
      {"# c\ntitle: T\nAn introduction without the empty line\n",
       "line 3: NAME: VALUE expected (or an empty line before the introduction)"},
  };
  for (const auto& c : cases) {
    auto fields = vardek_web::parse_site_fields(c.text);
    ASSERT_FALSE(fields) << c.text;
    EXPECT_EQ(fields.error(), c.error) << c.text;
  }
}

TEST(SiteFields, LogoTypeGoesByTheFirstBytes) {
  EXPECT_EQ(vardek_web::logo_type(kPng), "image/png");
  EXPECT_EQ(vardek_web::logo_type("\xff\xd8\xff\xe0rest"), "image/jpeg");
  // A short PNG prefix, a GIF and an SVG are all refused. Only the PNG and JPEG leading bytes are
  // recognised.
  for (const std::string other : {"", "GIF89a", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "\x89PNG"})
    EXPECT_EQ(vardek_web::logo_type(other), std::nullopt) << other;
}

struct SiteFile : ::testing::Test {
  // Each test gets its own temporary directory, with the configuration path inside it.
  harness::TempDir dir;
  std::string config = dir / "site.conf";
};

TEST_F(SiteFile, LoadsTheLogoBesideTheFileAndRendersTheIntroductionSafely) {
  // The logo is read relative to the configuration file's directory and served under a fixed path,
  // whatever its file name.
  harness::write_file(dir / "logo.png", kPng);
  harness::write_file(config,
                      "title: Example builds\nlogo: logo.png\n\n# Welcome\n\n<script>alert(1)</script>\n"
                      "[docs](javascript:alert(1)) and [more](https://example.org/)\n");
  auto site = vardek_web::load_site(config);
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(site->page.title, "Example builds");
  EXPECT_EQ(site->page.logo_href, "/img/site-logo");
  ASSERT_TRUE(site->logo);
  EXPECT_EQ(site->logo->image, kPng);
  EXPECT_EQ(site->logo->content_type, "image/png");
  const std::string& html = site->page.introduction_html;
  // The Markdown heading becomes h2. Raw HTML and javascript: links are dropped, while the https
  // link is kept.
  EXPECT_NE(html.find("<h2"), std::string::npos) << html;  // below the page's own heading
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("javascript:"), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"https://example.org/\""), std::string::npos) << html;
}

TEST_F(SiteFile, ProblemsNameTheFile) {
  harness::write_file(dir / "notes.txt", "not an image");
  // This file is larger than `max_logo_size` by the length of the PNG header, enough to exceed the
  // limit shown as 1048576 in the error.
  harness::write_file(dir / "big.png", kPng + std::string(vardek_web::max_logo_size, 'x'));
  ::mkdir((dir / "logo-dir").c_str(), 0755);
  struct Case {
    std::string text;  // none: the configuration file is absent
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", config + ": No such file or directory"},
      {"title: T\ncolour: red\n", config + ": line 2: unknown field \"colour\" (title, contact or logo)"},
      {"title: T\nlogo: missing.png\n", config + ": logo " + (dir / "missing.png") + ": No such file or directory"},
      {"title: T\nlogo: notes.txt\n", config + ": logo " + (dir / "notes.txt") + ": neither a PNG nor a JPEG image"},
      {"title: T\nlogo: logo-dir\n", config + ": logo " + (dir / "logo-dir") + ": not a regular file"},
      {"title: T\nlogo: big.png\n", config + ": logo " + (dir / "big.png") + ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    ::unlink(config.c_str());
    if (!c.text.empty()) harness::write_file(config, c.text);
    auto site = vardek_web::load_site(config);
    ASSERT_FALSE(site) << c.text;
    EXPECT_EQ(site.error(), c.error) << c.text;
  }
}

}  // namespace
