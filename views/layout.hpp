#pragma once
// Pages as pure functions of their inputs: the shared frame (`layout`), the
// small blocks every page uses and the not-found pages. The page views
// (views::builds, views::job, views::job_build, failed_builds) build their
// bodies from these blocks and wrap them in `layout`; handlers serialise the
// result with html::document.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/human.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"
#include "platform/html/html.hpp"
#include "records/vardek.hpp"

namespace views {

// "YYYY-MM-DD hh:mm:ssZ", always UTC.
using base::pp_ptime;
using base::pp_byte_size;
using base::pp_span;

// "" without a platform, "on " and the platform otherwise.
std::string pp_platform(std::optional<std::string_view> platform);

template <typename... Args>
html::Node txtf(fmt::format_string<Args...> format, Args&&... args) {
  return html::text(fmt::format(format, std::forward<Args>(args)...));
}

// "☑" for exit code 0, "☒" for any other result; the title is the result's
// text, so hovering tells the exact outcome.
html::Node check_icon(const vardek::execution_result& result);
void write_check_icon(html::Writer& w, const vardek::execution_result& result);

// What the breadcrumbs need to know of a build.
struct BuildRef {
  base::Uuid uuid;
  base::Ptime start;
  std::string platform;
};

// From any build record with the fields `uuid`, `start` and `platform`.
template <typename Build>
BuildRef build_ref(const Build& b) {
  return BuildRef{b.uuid, b.start, b.platform};
}

// Where a page sits, for its breadcrumbs.
namespace nav {
struct Default {};
struct Job {
  std::string name;
  std::optional<std::string> platform;
};
struct Build {
  std::string job;
  BuildRef build;
};
struct Side {
  std::string job;
  BuildRef build;
};
struct Comparison {
  Side left;
  Side right;
};
}  // namespace nav
using Nav = std::variant<nav::Default, nav::Job, nav::Build, nav::Comparison>;

// A `nav` holding a `ul` of links, Home first.
html::Node make_breadcrumbs(const Nav& nav);

// The operator's own site (vardek-web --site-config): the front page's
// title, introduction and contact, and the logo of the pages.
struct Site {
  std::string title;
  std::string introduction_html;  // rendered from Markdown in safe mode
  std::string contact;            // an e-mail address, a URL or any text; may be empty
  std::string logo_href;          // empty: the built-in logos of the two themes
};

// The whole page: head with the announcement of the page's Atom feed (when
// `feed` is not empty) and the site style sheet (then `extra_style`), the
// logo column (the site's logo, else the built-in one), breadcrumbs, the
// artifact search form, the theme button, the body elements inside `main`,
// and the theme script.
html::Node layout(std::string_view title, html::Nodes body, const Nav& nav = nav::Default{},
                  std::string_view extra_style = {}, std::string_view feed = {}, const Site* site = nullptr);

// The text of the theme script at the end of every page; the pages'
// Content-Security-Policy allows it by its digest.
const std::string& theme_script();

// A block opened and closed by clicking its description, without script:
// a label, a hidden checkbox, and the content shown while it is checked.
html::Node toggleable(std::string_view id, std::string_view description, html::Nodes content, bool hidden = true);

// The 404 page for `target`, with a way back when the referring URL is known
// (a link only for http, https and relative URLs).
html::Node page_not_found(std::string_view target, std::optional<std::string_view> referer = std::nullopt);

// Shown inside the build page's frames, so it has no frame of its own.
const html::Node& viz_not_found();

}  // namespace views
