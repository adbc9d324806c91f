/*
 * Builds the shared page frame and its small blocks as html::Node trees. layout assembles the
 * head: title, charset, viewport, an optional feed link, and the style sheet with any extra style
 * appended. The body holds a logo column and a main column with breadcrumbs from make_breadcrumbs,
 * the search form, the theme button and the page body, followed by the theme script. theme_script
 * and viz_not_found are built once into function-local statics and returned by reference.
 * Referring URLs pass through safe_href before becoming links, and strings placed in the script
 * pass through js_string.
 */
#include "views/layout.hpp"

#include <cctype>

#include "views/links.hpp"
#include "views/styles.hpp"

namespace views {

using html::el;
using html::text;

namespace {

// One breadcrumb: the text shown and the URL it links to.
struct Crumb {
  std::string text;
  std::string href;
};

std::vector<Crumb> crumbs(const Nav& nav) {
  // Home always comes first, so a Default nav yields that single crumb.
  std::vector<Crumb> out{{"Home", std::string(links::root)}};
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, nav::Job>) {
          out.push_back({"Job " + n.name, links::job::make(n.name)});
          // Always present: without a platform it is empty and repeats the job's link.
          std::vector<links::job::Query> queries;
          // Only a set platform adds the platform query, making the crumb link to the job page
          // filtered to it.
          if (n.platform) queries.emplace_back(links::job::Platform{*n.platform});
          out.push_back({pp_platform(n.platform), links::job::make(n.name, queries)});
        } else if constexpr (std::is_same_v<N, nav::Build>) {
          out.push_back({"Job " + n.job, links::job::make(n.job)});
          // Unlike the job case, the platform is always present here, so this crumb always carries
          // the platform query.
          out.push_back({"on " + n.build.platform, links::job::make(n.job, {links::job::Platform{n.build.platform}})});
          out.push_back({"Build " + pp_ptime(n.build.start), links::job_build::make(n.job, n.build.uuid)});
        } else if constexpr (std::is_same_v<N, nav::Comparison>) {
          // A comparison gets a single crumb naming both jobs and start times. It links to the
          // comparison of left and right, in that order.
          out.push_back({fmt::format("Comparison between {}@{} and {}@{}", n.left.job, pp_ptime(n.left.build.start),
                                     n.right.job, pp_ptime(n.right.build.start)),
                         links::compare_builds::make(n.left.build.uuid, n.right.build.uuid)});
        }
      },
      nav);
  return out;
}

// A JavaScript string literal; "<" is escaped so that no text can close
// the script element.
std::string js_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // \x3C keeps a literal "<" out of the script text, so "</script>" inside a string cannot end
      // the element early.
      case '<': out += "\\x3C"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

// A referring URL comes from the request, so only http, https and
// relative URLs become links; any other scheme (javascript:, data:, ...)
// gives an empty href.
std::string safe_href(std::string_view url) {
  auto end = url.find_first_of(":/?#");
  // No ":" at all, or a path, query or fragment character first, means a relative reference, which
  // is returned unchanged.
  if (end == std::string_view::npos || url[end] != ':') return std::string(url);
  std::string scheme(url.substr(0, end));
  // Lowercased byte by byte through unsigned char, so "HTTPS" matches and no negative char reaches
  // tolower.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" ? std::string(url) : std::string();
}

// A GET form to /hash; its required field named sha256 becomes the query, as in
// /hash?sha256=<digest>.
html::Node search_form() {
  return el("form", {{"action", "/hash"}, {"method", "GET"}},
            {el("label", {{"class", "text-sm font-semibold"}}, {text("Search artifact by SHA256")}),
             el("div", {{"class", "flex gap-4"}},
                {el("div", {},
                    {el("input", {{"type", "search"}, {"id", "sha256"}, html::flag("required"), {"name", "sha256"}})}),
                 el("div", {}, {el("input", {{"type", "submit"}, {"value", "Search"}})})})});
}

}  // namespace

// Built once, on the first call. The first logo URL is set for the dark theme and the second for
// the light one. Doubled braces are format escapes for the script's own braces. As one static
// string, its text, and so its digest, is the same on every page.
const std::string& theme_script() {
  // The theme lives in the browser only: the stored choice sets the class
  // "dark" on the root element, and the logo follows it.
  static const std::string script = fmt::format(
      R"js(document.addEventListener("DOMContentLoaded", function () {{
  var button = document.getElementById("theme-toggle");
  var root = document.documentElement;
  var logo = document.getElementById("tamsor-logo");
  function update() {{
    if (root.classList.contains("dark")) {{
      button.textContent = "☀️";
      if (logo) logo.src = {};
    }} else {{
      button.textContent = "🌑";
      if (logo) logo.src = {};
    }}
  }}
  function toggle() {{
    root.classList.toggle("dark");
    localStorage.setItem("theme", root.classList.contains("dark") ? "dark" : "light");
    update();
  }}
  if (localStorage.getItem("theme") === "dark") root.classList.add("dark");
  update();
  button.addEventListener("click", toggle);
}});
)js",
      js_string(links::tamsor_logo()), js_string(links::tamsor_logo_black_writing()));
  return script;
}

std::string pp_platform(std::optional<std::string_view> platform) {
  return platform ? "on " + std::string(*platform) : std::string();
}

void write_check_icon(html::Writer& w, const vardek::execution_result& result) {
  const auto* exited = std::get_if<vardek::Exited>(&result);
  // Only an Exited result with code 0 counts as success. Any other alternative of the result shows
  // the crossed box.
  const bool ok = exited && exited->code == 0;
  // Both states keep cursor-pointer; only the colour class differs.
  w.open("span", {{"class", ok ? "text-primary-500 cursor-pointer" : "text-secondary-500 cursor-pointer"},
                  {"title", vardek::pp_execution_result(result)}})
      .text(ok ? "\u2611" : "\u2612")
      .close("span");
}

html::Node check_icon(const vardek::execution_result& result) {
  return html::written([&](html::Writer& w) { write_check_icon(w, result); });
}

html::Node make_breadcrumbs(const Nav& nav) {
  html::Nodes items;
  // crumbs returns a fresh vector, so its strings are moved into the nodes instead of copied.
  for (Crumb& c : crumbs(nav))
    items.push_back(el("li", {}, {el("a", {{"href", std::move(c.href)}, {"class", "link"}}, {text(std::move(c.text))})}));
  return el("nav", {}, {el("ul", {}, std::move(items))});
}

namespace {

// The site's logo stays the same in both themes: the theme script changes
// only the built-in one, found by its id.
html::Node logo(const Site* site) {
  // A missing site, or one without logo_href, falls back to the built-in logo with id tamsor-logo.
  // That is the id the theme script swaps.
  if (site && !site->logo_href.empty())
    return el("img", {{"src", site->logo_href}, {"alt", site->title + " logo"}, {"id", "site-logo"}});
  return el("img", {{"src", links::tamsor_logo()}, {"alt", "Tamsor Logo"}, {"id", "tamsor-logo"}});
}

}  // namespace

html::Node layout(std::string_view title, html::Nodes body, const Nav& nav, std::string_view extra_style,
                  std::string_view feed, const Site* site) {
  // extra_style comes after the site sheet, so its rules win over equal ones in the sheet.
  std::string style(styles::css());
  style += extra_style;
  html::Nodes head{el("title", {}, {text(std::string(title))}), el("meta", {{"charset", "UTF-8"}}),
                   el("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1.0"}})};
  // An empty feed leaves out the alternate link, so pages without a feed announce none.
  if (!feed.empty())
    head.push_back(el("link", {{"rel", "alternate"}, {"type", "application/atom+xml"}, {"href", std::string(feed)}}));
  head.push_back(el("style", {{"type", "text/css"}}, {text(std::move(style))}));
  return el(
      "html", {},
      {el("head", {}, std::move(head)),
       el("body", {{"class", "md:grid md:grid-cols-4 dark:bg-black-molly dark:text-gray-50"}},
          {el("div", {{"class", "hidden md:block md:col-span-1"}, {"style", ""}},
              {logo(site)}),
           el("div", {{"class", "md:col-span-3 px-4 py-4"}},
              {el("div", {{"class", "md:flex justify-between items-center gap-4 my-2"}},
                  {el("div", {}, {make_breadcrumbs(nav)}),
                   el("div", {{"class", "flex items-end gap-4"}},
                      {search_form(), el("button", {{"id", "theme-toggle"}}, {text("\U0001F319")})})}),
               el("main", {}, std::move(body))}),
           el("script", {}, {text(theme_script())})})});
}

html::Node toggleable(std::string_view id, std::string_view description, html::Nodes content, bool hidden) {
  // The hidden checkbox is toggled through the label's for attribute. So id must be unique on the
  // page, or a label toggles another block.
  html::Attrs checkbox{{"type", "checkbox"}, {"id", std::string(id)}, {"style", "display: none;"}};
  // With hidden true the box stays unchecked and the content starts closed.
  if (!hidden) checkbox.push_back(html::flag("checked"));
  return el("div", {},
            {el("label", {{"for", std::string(id)}, {"class", "toggleable-descr"}}, {text(std::string(description))}),
             el("input", std::move(checkbox)), el("div", {{"class", "toggleable"}}, std::move(content))});
}

html::Node page_not_found(std::string_view target, std::optional<std::string_view> referer) {
  html::Nodes body{el("h2", {{"style", "padding-top: 33vh"}}, {text("This page does not exist")}),
                   el("p", {}, {text("You requested the page "), text(std::string(target))})};
  // Without a referer the page only names the target. With one, the link text shows the URL as
  // given, while its href may be empty.
  if (referer)
    body.push_back(el("p", {},
                      {text("Go back to "),
                       el("a", {{"href", safe_href(*referer)}, {"class", "link"}}, {text(std::string(*referer))})}));
  return layout("Page not found", std::move(body));
}

const html::Node& viz_not_found() {
  // Built once. It does not use layout, so it has no breadcrumbs, search form or theme script. Its
  // extra background rule is inserted raw after the site sheet.
  static const html::Node page = el(
      "html", {},
      {el("head", {},
          {el("title", {}, {text("Visualization not found")}),
           el("style", {{"type", "text/css"}},
              {text(std::string(styles::css())), html::raw("body { background: rgb(191,191,191); }")})}),
       el("body", {},
          {el("main", {},
              {el("div", {},
                  {el("h2", {{"style", "padding-top: 41vh;text-align: center;"}},
                      {text("Visualization not found")})})})})});
  return page;
}

}  // namespace views
