// The page frame, breadcrumbs, shared blocks and the not-found pages.
#include "views/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/vardek.hpp"
#include "tests/support/param_names.hpp"
#include "views/styles.hpp"

namespace {

using html::el;
using html::text;

// U is parsed from upper case, but u, its expected rendering in links, is lower case, so UUIDs are
// printed lower-cased.
const base::Uuid U = *base::parse_uuid("3F2A6C1E-8B0D-4E5F-9A7B-1C2D3E4F5A6B");
const base::Uuid V = *base::parse_uuid("00000000-0000-4000-8000-00000000000a");
const std::string u = "3f2a6c1e-8b0d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string v = "00000000-0000-4000-8000-00000000000a";

// 2024-05-01 10:20:30.987 UTC.
const base::Ptime T = *base::of_date_time({2024, 5, 1, 10, 20, 30}, 987'000'000'000);
// No fractional second; T has one, which pp_ptime is expected to drop ("10:20:30Z").
const base::Ptime T2 = *base::of_date_time({1999, 12, 31, 23, 59, 59});

// One breadcrumb: a list item holding a link.
std::string crumb(const std::string& text, const std::string& href) {
  return "<li><a href=\"" + href + "\" class=\"link\">" + text + "</a></li>";
}
// Wraps the given crumbs, in order, in nav and ul.
std::string nav_of(const std::vector<std::string>& items) {
  std::string out = "<nav><ul>";
  for (const auto& i : items) out += i;
  return out + "</ul></nav>";
}

// A case name, the navigation to render, and the exact HTML expected from make_breadcrumbs.
struct NavCase {
  const char* name;
  views::Nav nav;
  std::string expected;
};
void PrintTo(const NavCase& c, std::ostream* os) { *os << c.name; }

class Breadcrumbs : public testing::TestWithParam<NavCase> {};

TEST_P(Breadcrumbs, ListTheCrumbsInOrder) {
  EXPECT_EQ(html::to_string(views::make_breadcrumbs(GetParam().nav)), GetParam().expected);
}

const std::string home = crumb("Home", "/");

// The platform crumb links to the job with "platform=" in the query, percent-encoded ("x y" gives
// "x%20y"). A comparison has one crumb after Home, linking "/compare/" with the left UUID then the
// right. In the last case, "<" and ">" are percent-encoded in the path, but "&" is left as is and
// only HTML-escaped in the attribute.
INSTANTIATE_TEST_SUITE_P(
    All, Breadcrumbs,
    testing::Values(
        NavCase{"default", views::nav::Default{}, nav_of({home})},
        NavCase{"job with platform", views::nav::Job{"a b", "x y"},
                nav_of({home, crumb("Job a b", "/job/a%20b"), crumb("on x y", "/job/a%20b?platform=x%20y")})},
        // Without a platform the third crumb stays, empty, with the job's link.
        NavCase{"job without platform", views::nav::Job{"foo", std::nullopt},
                nav_of({home, crumb("Job foo", "/job/foo"), crumb("", "/job/foo")})},
        NavCase{"build", views::nav::Build{"foo", {U, T, "debian-12"}},
                nav_of({home, crumb("Job foo", "/job/foo"), crumb("on debian-12", "/job/foo?platform=debian-12"),
                        crumb("Build 2024-05-01 10:20:30Z", "/job/foo/build/" + u)})},
        NavCase{"comparison", views::nav::Comparison{{"left", {U, T, "p"}}, {"right", {V, T2, "q"}}},
                nav_of({home, crumb("Comparison between left@2024-05-01 10:20:30Z and right@1999-12-31 23:59:59Z",
                                    "/compare/" + u + "/" + v)})},
        NavCase{"text is escaped, links are encoded", views::nav::Job{"<b>&", std::nullopt},
                nav_of({home, crumb("Job &lt;b&gt;&amp;", "/job/%3Cb%3E&amp;"), crumb("", "/job/%3Cb%3E&amp;")})}),
    test_support::param_names([](const NavCase& c) { return c.name; }));

// build_ref accepts any row with uuid, start and platform fields; the row's finish is not checked.
TEST(Breadcrumbs, BuildRefTakesTheFieldsOfABuildRecord) {
  struct Row {
    base::Uuid uuid;
    base::Ptime start;
    base::Ptime finish;
    std::string platform;
  } row{U, T, T2, "p"};
  views::BuildRef ref = views::build_ref(row);
  EXPECT_EQ(ref.uuid, U);
  EXPECT_EQ(ref.start, T);
  EXPECT_EQ(ref.platform, "p");
}

// The search form sends a GET to "/hash" with a required "sha256" field, followed by the theme
// toggle button.
const std::string search_and_theme =
    "<div class=\"flex items-end gap-4\">"
    "<form action=\"/hash\" method=\"GET\"><label class=\"text-sm font-semibold\">Search artifact by SHA256</label>"
    "<div class=\"flex gap-4\"><div><input type=\"search\" id=\"sha256\" required name=\"sha256\"></div>"
    "<div><input type=\"submit\" value=\"Search\"></div></div></form>"
    "<button id=\"theme-toggle\">\U0001F319</button></div>";

// Returns a marker string instead of failing, so a missing or unclosed tag shows up in the
// EXPECT_EQ message.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  auto a = s.find(open);
  if (a == std::string::npos) return "<missing " + open + ">";
  a += open.size();
  auto b = s.find(close, a);
  return b == std::string::npos ? "<unclosed " + open + ">" : s.substr(a, b - a);
}

// The title keeps its trailing space verbatim, and a job without a platform still gets its empty
// third crumb.
TEST(Layout, FramesTheBody) {
  std::string page = html::document(
      views::layout("Job foo ", {el("h1", {}, {text("Hi")}), el("p", {}, {text("x")})}, views::nav::Job{"foo", {}}));
  // The script is copied from the page itself, so this test pins only the frame around it; the
  // next test checks the script's content.
  const std::string script = between(page, "<script>", "</script>");
  const std::string expected =
      "<!DOCTYPE html>\n<html><head><title>Job foo </title><meta charset=\"UTF-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
      "<style type=\"text/css\">" +
      std::string(styles::css()) +
      "</style></head>"
      "<body class=\"md:grid md:grid-cols-4 dark:bg-black-molly dark:text-gray-50\">"
      "<div class=\"hidden md:block md:col-span-1\" style=\"\">"
      "<img src=\"/img/tamsor-logo.png\" alt=\"Tamsor Logo\" id=\"tamsor-logo\"></div>"
      "<div class=\"md:col-span-3 px-4 py-4\"><div class=\"md:flex justify-between items-center gap-4 my-2\">"
      "<div>" +
      nav_of({home, crumb("Job foo", "/job/foo"), crumb("", "/job/foo")}) + "</div>" + search_and_theme +
      "</div><main><h1>Hi</h1><p>x</p></main></div>"
      "<script>" +
      script + "</script></body></html>";
  EXPECT_EQ(page, expected);
}

TEST(Layout, ThemeScriptSwitchesClassStorageButtonAndLogo) {
  std::string page = html::to_string(views::layout("t", {}));
  const std::string script = between(page, "<script>", "</script>");
  // Only fragments are searched, so the script may change in between without breaking this test.
  for (const char* part :
       {"\"DOMContentLoaded\"", "getElementById(\"theme-toggle\")", "document.documentElement",
        "getElementById(\"tamsor-logo\")", "classList.contains(\"dark\")", "\"\u2600\ufe0f\"", "\"\U0001F311\"",
        "logo.src = \"/img/tamsor-logo.png\"", "logo.src = \"/img/tamsor-logo-black-writing.png\"",
        "classList.toggle(\"dark\")", "localStorage.setItem(\"theme\", root.classList.contains(\"dark\") ? \"dark\" : \"light\")",
        "localStorage.getItem(\"theme\") === \"dark\"", "classList.add(\"dark\")", "addEventListener(\"click\", toggle)"})
    EXPECT_NE(script.find(part), std::string::npos) << part;
  // The dark theme shows the sun and the light logo lettering.
  EXPECT_LT(script.find("\u2600\ufe0f"), script.find("logo.src = \"/img/tamsor-logo.png\""));
  // Each glyph comes before the logo assignment that belongs to the same theme branch.
  EXPECT_LT(script.find("\U0001F311"), script.find("logo.src = \"/img/tamsor-logo-black-writing.png\""));
}

TEST(Layout, TitleIsEscapedAndExtraStyleFollowsTheSheet) {
  // The extra style is appended right after the stylesheet with no separator, and the default
  // navigation gives only the Home crumb.
  std::string page = html::to_string(views::layout("a<b>&c", {}, views::nav::Default{}, "p { color: red; }"));
  EXPECT_EQ(between(page, "<title>", "</title>"), "a&lt;b&gt;&amp;c");
  EXPECT_EQ(between(page, "<style type=\"text/css\">", "</style>"), std::string(styles::css()) + "p { color: red; }");
  EXPECT_NE(page.find(nav_of({home})), std::string::npos);
}

TEST(PageNotFound, WithoutReferer) {
  // The requested target is escaped as text, and with no referer there is no "Go back to" line.
  std::string page = html::to_string(views::page_not_found("/job/x?a=<b>"));
  EXPECT_EQ(between(page, "<title>", "</title>"), "Page not found");
  EXPECT_EQ(between(page, "<main>", "</main>"),
            "<h2 style=\"padding-top: 33vh\">This page does not exist</h2>"
            "<p>You requested the page /job/x?a=&lt;b&gt;</p>");
  EXPECT_EQ(page.find("Go back to "), std::string::npos);
  EXPECT_NE(page.find(nav_of({home})), std::string::npos);
}

TEST(PageNotFound, WithReferer) {
  // The referer is escaped as an attribute in the href, where quotes become "&quot;", and as text
  // in the link, where quotes stay.
  std::string page = html::to_string(views::page_not_found("/nope", "https://example.org/a?b=\"c\""));
  EXPECT_EQ(between(page, "<main>", "</main>"),
            "<h2 style=\"padding-top: 33vh\">This page does not exist</h2>"
            "<p>You requested the page /nope</p>"
            "<p>Go back to <a href=\"https://example.org/a?b=&quot;c&quot;\" class=\"link\">"
            "https://example.org/a?b=\"c\"</a></p>");
}

TEST(PageNotFound, RefererOfAnotherSchemeIsNoLink) {
  struct Case {
    std::string referer;
    std::string href;
  };
  // Schemes are matched case-insensitively, a leading space or an embedded tab does not hide
  // "javascript:", and relative references with ":" after "/" or "#" are kept. A rejected referer
  // is still shown as text, but with an empty href.
  for (const Case& c : std::vector<Case>{{"HTTPS://example.org/", "HTTPS://example.org/"},
                                         {"/job/foo?platform=x:y", "/job/foo?platform=x:y"},
                                         {"job/foo#a:b", "job/foo#a:b"},
                                         {"javascript:alert(1)", ""},
                                         {"JavaScript:alert(1)", ""},
                                         {" javascript:alert(1)", ""},
                                         {"java\tscript:alert(1)", ""},
                                         {"data:text/html,x", ""}}) {
    std::string page = html::to_string(views::page_not_found("/x", c.referer));
    EXPECT_NE(page.find("<p>Go back to <a href=\"" + html::escape_attribute(c.href) + "\" class=\"link\">" +
                        html::escape_text(c.referer) + "</a></p>"),
              std::string::npos)
        << c.referer;
  }
}

// No doctype, navigation or layout frame; the grey background is appended to the stylesheet.
TEST(VizNotFound, IsAFramelessPage) {
  EXPECT_EQ(html::to_string(views::viz_not_found()),
            "<html><head><title>Visualization not found</title><style type=\"text/css\">" +
                std::string(styles::css()) +
                "body { background: rgb(191,191,191); }</style></head>"
                "<body><main><div><h2 style=\"padding-top: 41vh;text-align: center;\">Visualization not found</h2>"
                "</div></main></body></html>");
}

// A check result and the exact span check_icon should render for it.
struct IconCase {
  vardek::execution_result result;
  std::string expected;
};
void PrintTo(const IconCase& c, std::ostream* os) { *os << c.expected; }

class CheckIcon : public testing::TestWithParam<IconCase> {};
TEST_P(CheckIcon, OnlyExitZeroIsATick) {
  EXPECT_EQ(html::to_string(views::check_icon(GetParam().result)), GetParam().expected);
}

const std::string cross = "<span class=\"text-secondary-500 cursor-pointer\" title=\"";
// Only Exited{0} gets the primary colour class and the first glyph. Every other result, including
// Stopped{0}, gets the secondary class and the other glyph. A Msg is prefixed with "execution
// aborted: " and escaped for the title attribute. Test names come from pp_execution_result.
INSTANTIATE_TEST_SUITE_P(
    All, CheckIcon,
    testing::Values(
        IconCase{vardek::Exited{0}, "<span class=\"text-primary-500 cursor-pointer\" title=\"exited 0\">\u2611</span>"},
        IconCase{vardek::Exited{1}, cross + "exited 1\">\u2612</span>"},
        IconCase{vardek::Signalled{9}, cross + "signalled 9\">\u2612</span>"},
        IconCase{vardek::Stopped{0}, cross + "stopped 0\">\u2612</span>"},
        IconCase{vardek::Msg{"no \"space\" <left>"},
                 cross + "execution aborted: no &quot;space&quot; &lt;left&gt;\">\u2612</span>"}),
    test_support::param_names([](const IconCase& c) { return vardek::pp_execution_result(c.result); }));

// The label text is HTML-escaped. The hidden checkbox is unchecked by default and gets "checked"
// when false is passed as the fourth argument.
TEST(Toggleable, ClosedByDefaultOpenOnRequest) {
  const std::string label = "<div><label for=\"opam-switch\" class=\"toggleable-descr\">Show &amp; tell</label>";
  const std::string content = "<div class=\"toggleable\"><p>x</p></div></div>";
  EXPECT_EQ(html::to_string(views::toggleable("opam-switch", "Show & tell", {el("p", {}, {text("x")})})),
            label + "<input type=\"checkbox\" id=\"opam-switch\" style=\"display: none;\">" + content);
  EXPECT_EQ(html::to_string(views::toggleable("opam-switch", "Show & tell", {el("p", {}, {text("x")})}, false)),
            label + "<input type=\"checkbox\" id=\"opam-switch\" style=\"display: none;\" checked>" + content);
}

// pp_platform gives an empty string for no platform and "on " plus the name otherwise. pp_ptime
// zero-pads the year to four digits. txtf formats first and then escapes the whole result as text.
TEST(Printers, PlatformTimeAndFormattedNodes) {
  EXPECT_EQ(views::pp_platform(std::nullopt), "");
  EXPECT_EQ(views::pp_platform("freebsd-14"), "on freebsd-14");
  EXPECT_EQ(views::pp_ptime(T), "2024-05-01 10:20:30Z");
  EXPECT_EQ(views::pp_ptime(*base::of_date_time({1, 2, 3, 4, 5, 6})), "0001-02-03 04:05:06Z");
  EXPECT_EQ(html::to_string(views::txtf("{} <{}>", "a", 1)), "a &lt;1&gt;");
}

}  // namespace
