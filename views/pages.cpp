/*
 * Builds the bodies and JSON of the index, job, failed-builds and build pages, and wraps each HTML
 * body in layout. Rows that repeat many times are written straight through html::Writer inside
 * html::written: jobs on the index, builds on a job page and artifact downloads. The rest is
 * composed from el nodes. Where a block has both a write_ form and a node form, the node form
 * calls the writer. Each page's make chooses the title, breadcrumbs, feed URL and optional Site
 * for layout. Each make_json yields an ordered_json object whose keys keep insertion order.
 */
#include "views/pages.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "views/links.hpp"
#include "markdown/markdown.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"

namespace views {

using html::el;
using html::text;
using json = nlohmann::ordered_json;
using representation::build;
using representation::file;

namespace {

// Operator's addresses behind the index page's links.
constexpr const char* project_page = "https://vardek.example.org/";
constexpr const char* solo5_page = "https://github.com/Solo5/solo5";
constexpr const char* pellux_repository = "https://git.example.org/vardek/pellux";
constexpr const char* vardek_repository = "https://git.example.org/vardek/vardek";
constexpr const char* vardek_web_repository = "https://git.example.org/vardek/vardek-web";
constexpr const char* funding_page =
    "https://research-and-innovation.ec.europa.eu/funding/funding-opportunities/"
    "funding-programmes-and-open-calls/horizon-europe_en";

// Copies every node of more onto the end of out, keeping their order.
void append(html::Nodes& out, const html::Nodes& more) { out.insert(out.end(), more.begin(), more.end()); }

void write_link(html::Writer& w, std::string_view href, std::string_view label, std::string_view cls = "link") {
  w.open("a", {{"href", href}, {"class", cls}}).text(label).close("a");
}

html::Node link(std::string_view href, std::string_view label, std::string_view cls = "link") {
  return html::written([&](html::Writer& w) { write_link(w, href, label, cls); });
}

// The digest as hex text, as shown after "SHA256:".
std::string hex(const file& f) { return base::hex_encode(f.sha256); }

// Starts with a space inside parentheses, so it can follow a file name directly.
std::string size_text(const file& f) { return " (" + pp_byte_size(static_cast<std::uint64_t>(f.size)) + ")"; }

// The same rule as the check icon: only an Exited result with code 0.
bool exited_zero(const vardek::execution_result& result) {
  const auto* exited = std::get_if<vardek::Exited>(&result);
  return exited && exited->code == 0;
}

std::string build_link(std::string_view job_name, const build& b) { return links::job_build::make(job_name, b.uuid); }

// The argument order sets which build is the left side of the comparison.
std::string compare_link(const build& left, const build& right) {
  return links::compare_builds::make(left.uuid, right.uuid);
}

}  // namespace

// Devices keep the manifest's order, and each type is named by solo5::device_type_name.
json make_solo5_manifest_json(const solo5::Manifest& manifest) {
  json devices = json::array();
  for (const solo5::Device& d : manifest.devices)
    devices.push_back({{"name", d.name}, {"type", solo5::device_type_name(d.type)}});
  return {{"type", "solo5.manifest"}, {"version", manifest.version}, {"devices", std::move(devices)}};
}

json make_solo5_abi_json(const solo5::Abi& abi) {
  return {{"type", "solo5.abi"}, {"target", solo5::target_name(abi.target)}, {"version", abi.version}};
}

void write_artifact(html::Writer& w, std::string_view job_name, const build& b, const file& f, ArtifactName name) {
  // Stored paths are relative and never end in "/": the base name is what
  // follows the last "/" (cheaper than splitting the path, once per row of
  // the large pages).
  const std::string& path = f.filepath.native();
  std::string shown = "Download ";
  // rfind gives npos for a path without "/", and npos + 1 wraps to 0, so the whole path is shown.
  // "bin/x.hvt" shows "x.hvt", and "x.hvt" stays "x.hvt".
  shown += name == ArtifactName::Basename ? std::string_view(path).substr(path.rfind('/') + 1) : path;
  // The href always uses the full relative path, whatever name is shown.
  w.open("div")
      .open("a", {{"href", links::job_build_artifact::make(job_name, b.uuid, links::job_build_artifact::File{path})},
                  {"class", "link"}})
      .text(shown)
      .text(size_text(f))
      .close("a")
      .open("br")
      .open("p", {{"class", "wrap"}})
      .text("SHA256:" + hex(f))
      .close("p")
      .close("div");
}

html::Node artifact(std::string_view job_name, const build& b, const file& f, ArtifactName name) {
  return html::written([&](html::Writer& w) { write_artifact(w, job_name, b, f, name); });
}

// Index page.

namespace builds {

namespace {

html::Node paragraph(html::Nodes runs) { return el("p", {{"class", "my-2"}}, std::move(runs)); }

// An e-mail address becomes a mailto link and an http(s) URL a link; any
// other contact is shown as written.
html::Node contact_link(const std::string& contact) {
  const bool web = contact.starts_with("https://") || contact.starts_with("http://");
  // An "@" with no space, tab, "<", ">" or quote counts as an address: "a@b" becomes a mailto
  // link, while "A <a@b>" stays text.
  const bool mail = !web && contact.find('@') != std::string::npos &&
                    contact.find_first_of(" \t<>\"") == std::string::npos;
  if (web || mail) return link(mail ? "mailto:" + contact : contact, contact);
  return text(contact);
}

// The front page text used when no Site is given. make_header builds it only once.
html::Nodes build_header() {
  return {
      el("div", {{"class", "flex items-center my-2"}},
         {el("div", {}), el("h1", {{"class", "text-4xl font-bold"}}, {text("Reproducible OPAM Builds")})}),
      el("div", {{"class", "md:grid md:grid-cols-2 gap-8 my-4"}},
         {el("div", {},
             {paragraph({text("This website offers binary MirageOS unikernels and supplementary OS packages. "),
                         text("If you want to use our binary packages and setup unikernels, follow "),
                         link(project_page, "these instructions"), text(".")}),
              paragraph({text("The unikernels are statically linked executables where the execution target is "),
                         text("independent of the build platform - so even if they're compiled on a FreeBSD "),
                         text("system they can be run on a Linux, DragonFly BSD or OpenBSD host. Many are executed "
                              "using a "),
                         link(solo5_page, "solo5"), text(" tender.")})}),
          el("div", {},
             {paragraph({text("A persistent link to the latest successful build is available as "),
                         el("code", {}, {text("/job/*jobname*/build/latest/")}),
                         text(". Each build can be reproduced with "), link(pellux_repository, "pellux"), text(".")}),
              paragraph({text("The builds are scheduled and executed daily by "), link(vardek_repository, "vardek"),
                         text(". This web interface is "), link(vardek_web_repository, "vardek-web"),
                         text(". Read further information "), link(project_page, "on our project page"), text(".")}),
              paragraph({text("This work has been funded by the European Union under the "),
                         link(funding_page, "Horizon Europe programme"),
                         text(". Please send questions or suggestions to team AT vardek.example.org.")})})}),
      el("div", {{"class", "my-4"}},
         {el("h2", {{"class", "text-2xl font-bold"}}, {text("Execution Environments")}),
          el("ul", {{"class", "list-disc list-inside"}},
             {el("li", {},
                 {el("span", {{"class", "text-primary-500"}},
                     {text(".hvt: "), text("hardware virtualized - requires solo5-hvt ("),
                      link("https://www.linux-kvm.org/", "Linux KVM"), text(", "),
                      link("https://bhyve.org/", "FreeBSD BHyve"), text(", "),
                      link("https://man.openbsd.org/vmm.4", "OpenBSD VMM"), text(", or "),
                      link("https://man.dragonflybsd.org/?command=nvmm", "DragonFly BSD NVMM"), text(")")})}),
              el("li", {},
                 {el("span", {{"class", "text-primary-500"}}, {text(".xen: ")}),
                  text("Xen PVH virtual machine (on a Xen or QubesOS host)")})})})};
}

json job_json(const JobEntry& entry) {
  // A missing synopsis becomes JSON null, so the key is always present. latest is added only for
  // jobs that have one.
  json j = {{"name", entry.name}, {"synopsis", entry.synopsis ? json(*entry.synopsis) : json(nullptr)}};
  if (entry.latest)
    j["latest"] = {{"uuid", base::to_string(entry.latest->build.uuid)},
                   {"solo5_manifest", make_solo5_manifest_json(entry.latest->manifest)},
                   {"solo5_abi", make_solo5_abi_json(entry.latest->abi)}};
  return j;
}

}  // namespace

const html::Nodes& make_header() {
  // Built on the first call and shared by every later one.
  static const html::Nodes header = build_header();
  return header;
}

html::Nodes make_site_header(const Site& site) {
  html::Nodes out{el("h1", {{"class", "text-4xl font-bold my-2"}}, {text(site.title)})};
  if (!site.introduction_html.empty())
    out.push_back(el("div", {{"class", "my-4"}, {"id", "introduction"}}, {html::raw(site.introduction_html)}));
  // An empty contact leaves out the whole paragraph.
  if (!site.contact.empty()) out.push_back(paragraph({text("Contact: "), contact_link(site.contact)}));
  return out;
}

void write_platform_build(html::Writer& w, std::string_view job_name, const PlatformBuild& pb) {
  w.open("div", {{"class", "my-2"}}).open("div");
  write_check_icon(w, pb.build.result);
  // The platform name links to the job page filtered to that platform, and the start time links to
  // the build page. The main binary's download shows only its base name.
  write_link(w, links::job::make(job_name, {links::job::Platform{pb.platform}}), pb.platform, "link font-medium");
  w.close("div").open("div", {{"class", "text-gray-300"}});
  write_link(w, build_link(job_name, pb.build), pp_ptime(pb.build.start));
  w.close("div").open("div", {{"class", ""}});
  write_artifact(w, job_name, pb.build, pb.main_binary, ArtifactName::Basename);
  w.close("div").close("div");
}

html::Node make_jobs(const std::vector<JobEntry>& jobs) {
  return el("div", {{"class", "min-w-full"}}, {html::written([&](html::Writer& w) {
              for (const JobEntry& entry : jobs) {
                w.open("div", {{"class", "md:grid md:grid-cols-3 gap-4 py-4 border-t-1"}})
                    .open("div", {{"class", "col-span-1"}});
                // The name encoded like every other job link, so that each
                // name, "%41" or " " in it included, reaches its own page.
                write_link(w, links::job::make(entry.name) + "/", entry.name, "link font-bold");
                // A missing synopsis writes empty text after the line break.
                w.open("br").text(entry.synopsis.value_or("")).close("div");
                w.open("div", {{"class", "col-span-3"}}).open("div", {{"class", "md:flex flex-col wrap"}});
                // Each platform's build becomes one row inside the same wide column.
                for (const PlatformBuild& pb : entry.platform_builds) write_platform_build(w, entry.name, pb);
                w.close("div").close("div").close("div");
              }
            })});
}

html::Nodes make_body(const JobsBySection& jobs) {
  html::Nodes out;
  // Sections follow the iteration order of JobsBySection, each with its heading and its list of
  // jobs.
  for (const auto& [section, entries] : jobs)
    out.push_back(el("div", {{"class", "my-4"}},
                     {el("h2", {{"class", "text-xl font-bold uppercase"}}, {text(section)}), make_jobs(entries)}));
  return out;
}

const html::Nodes& make_failed_builds() {
  static const html::Nodes nodes{
      el("div", {{"class", "my-4"}}, {link(links::failed_builds::make(), "View Latest Failed Builds", "link-red font-semibold")})};
  return nodes;
}

html::Nodes make_all_or_active(model::Expiry expiry) {
  return {el("div", {{"class", "my-4"}},
             {expiry == model::Expiry::ShowAll ? link(std::string(links::root), "View Active Jobs", "link font-semibold")
                  : link(links::all_builds::make(), "View All Jobs", "link font-semibold")})};
}

html::Node make(model::Expiry expiry, const JobsBySection& jobs, const Site* site) {
  // A Site replaces the default header and sets the title and logo. Either way, the page announces
  // the global feed.
  html::Nodes body = site ? make_site_header(*site) : make_header();
  append(body, make_body(jobs));
  append(body, make_failed_builds());
  append(body, make_all_or_active(expiry));
  return layout(site ? site->title : "Reproducible OPAM builds", std::move(body), nav::Default{}, {},
                links::feed::make(), site);
}

json make_json(model::Expiry, const JobsBySection& jobs) {
  json all_jobs = json::array();
  json by_section = json::object();
  // Sections are walked in reverse of the HTML order. jobs gets the flattened list in that order,
  // and jobs_by_section gets the same lists keyed by section name.
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    json list = json::array();
    for (const JobEntry& entry : it->second) list.push_back(job_json(entry));
    // Copied into jobs before list is moved into jobs_by_section.
    for (const json& j : list) all_jobs.push_back(j);
    by_section[it->first] = std::move(list);
  }
  return {{"jobs", std::move(all_jobs)}, {"jobs_by_section", std::move(by_section)}};
}

}  // namespace builds

// Job page.

namespace job {

namespace {

std::vector<links::job::Query> platform_query(const std::optional<std::string>& platform) {
  // No platform yields no query, so links to the job stay unfiltered.
  if (!platform) return {};
  return {links::job::Platform{*platform}};
}

std::string title(std::string_view job_name, const std::optional<std::string>& platform) {
  // Without a platform, pp_platform returns an empty string and leaves a trailing space, as in
  // "Job x ".
  return "Job " + std::string(job_name) + " " + pp_platform(platform);
}

}  // namespace

Readme render_readme(std::string_view markdown, std::uint64_t max_size) {
  // A README of exactly max_size bytes is still rendered. Only a larger one is shown escaped
  // inside pre, after a note naming the limit.
  if (markdown.size() <= max_size) return Readme{markdown::md_to_html(markdown, 2, true)};
  return Readme{html::to_string(el("p", {},
                                   {txtf("This README is larger than {} and is shown as plain text.",
                                         pp_byte_size(max_size))})) +
                html::to_string(el("pre", {}, {text(std::string(markdown))}))};
}

html::Nodes make_header(std::string_view job_name, const std::optional<std::string>& platform,
                        const Readme* readme) {
  html::Nodes out{el("h1", {{"class", "text-4xl font-bold"}}, {text(title(job_name, platform))})};
  // Without a readme, neither the heading nor its skip link is written. "#builds" targets the
  // heading id set in make_builds.
  if (readme) {
    out.push_back(el("div", {{"class", "flex items-center justify-between"}},
                     {el("h2", {{"id", "readme"}, {"class", "text-2xl font-bold"}}, {text("README")}),
                      link("#builds", "Skip to builds")}));
    // The readme's HTML is inserted raw, as render_readme produced it.
    out.push_back(el("article", {{"class", "p-4"}}, {html::raw(readme->html)}));
  }
  return out;
}

void write_build(html::Writer& w, std::string_view job_name, const model::JobBuild& jb) {
  w.open("li", {{"class", "py-2"}}).open("div", {{"class", "flex items-center"}});
  write_check_icon(w, jb.build.result);
  w.open("p").text(" " + jb.build.platform + " ").close("p").close("div");
  write_link(w, build_link(job_name, jb.build), pp_ptime(jb.build.start));
  // A build without a main binary shows its failure text in place of the download.
  if (jb.main_binary)
    write_artifact(w, job_name, jb.build, *jb.main_binary, ArtifactName::Basename);
  else
    w.text("Build failure: " + vardek::pp_execution_result(jb.build.result));
  w.close("li");
}

html::Node make_build(std::string_view job_name, const model::JobBuild& jb) {
  return html::written([&](html::Writer& w) { write_build(w, job_name, jb); });
}

html::Nodes make_builds(model::JobBuilds which, std::string_view job_name, const std::optional<std::string>& platform,
                        const std::vector<model::JobBuild>& builds) {
  html::Node items = html::written([&](html::Writer& w) {
    for (const model::JobBuild& jb : builds) write_build(w, job_name, jb);
  });
  // The link leads to the other list for the same platform: from the list with failures to the one
  // without, and back.
  html::Node other_list =
      which == model::JobBuilds::WithFailed ? el("p", {},
                  {text("Excluding failed builds "), link(links::job::make(job_name, platform_query(platform)), "here"),
                   text(".")})
             : el("p", {},
                  {text("Including failed builds "),
                   link(links::job::make_failed(job_name, platform_query(platform)), "here", "link-red"), text(".")});
  // The "builds" id is the target of the header's skip link, and "#readme" leads back to the
  // header's heading.
  return {el("div", {{"class", "flex items-center justify-between"}},
             {el("h2", {{"id", "builds"}, {"class", "text-2xl font-bold"}}, {text("Builds")}),
              link("#readme", "Back to readme")}),
          el("ul", {{"class", "divide-y"}}, {std::move(items)}), std::move(other_list)};
}

html::Nodes make_body(model::JobBuilds which, std::string_view job_name, const std::optional<std::string>& platform,
                      const Readme* readme, const std::vector<model::JobBuild>& builds) {
  html::Nodes body = make_header(job_name, platform, readme);
  append(body, make_builds(which, job_name, platform, builds));
  return body;
}

html::Node make(model::JobBuilds which, std::string_view job_name, const std::optional<std::string>& platform,
                const Readme* readme, const std::vector<model::JobBuild>& builds, const Site* site) {
  // The feed keeps the platform filter, so a job page for one platform announces that platform's
  // feed.
  return layout(title(job_name, platform), make_body(which, job_name, platform, readme, builds),
                nav::Job{std::string(job_name), platform}, {},
                links::job::make_feed(job_name, platform_query(platform)), site);
}

json make_json(model::JobBuilds, std::string_view, const std::optional<std::string>&,
               const std::vector<model::JobBuild>& builds) {
  json list = json::array();
  for (const model::JobBuild& jb : builds) {
    json main_binary = nullptr;
    // Failed builds get a null main_binary. Others give the file's base name, hex digest and size.
    if (jb.main_binary)
      main_binary = {{"filename", jb.main_binary->filepath.filename().string()},
                     {"sha256", hex(*jb.main_binary)},
                     {"size", jb.main_binary->size}};
    list.push_back({{"uuid", base::to_string(jb.build.uuid)}, {"main_binary", std::move(main_binary)}});
  }
  return {{"builds", std::move(list)}};
}

json make_json_page(model::JobBuilds which, std::string_view job_name, const std::optional<std::string>& platform,
                    const model::JobBuildsSlice& slice, std::size_t limit) {
  json j = make_json(which, job_name, platform, slice.builds);
  // next is set only when the slice reports more builds. It points to the same list, with or
  // without failures, for the same platform.
  if (slice.next_before) {
    const std::string list = which == model::JobBuilds::WithFailed
                                 ? links::job::make_failed(job_name, platform_query(platform))
                                 : links::job::make(job_name, platform_query(platform));
    // The limit and cursor come after any platform query, as in
    // "?platform=p&limit=20&before=<uuid>".
    j["next"] = links::queries_aux::add_raw(
        list, {{"limit", {std::to_string(limit)}}, {"before", {base::to_string(*slice.next_before)}}});
  }
  return j;
}

}  // namespace job

// Failed builds.

html::Node failed_builds(std::int64_t start, std::int64_t count,
                         const std::vector<std::pair<std::string, build>>& builds,
                         const std::optional<std::string>& platform, const Site* site) {
  const std::string feed = links::failed_builds::make_feed(platform);
  // An empty list gets a page of its own, which still announces the feed.
  if (builds.empty())
    return layout("Failed builds",
                  {el("h1", {{"class", "text-4xl font-bold"}}, {text("No failed builds to list")}),
                   el("p", {}, {text("\U0001F973")})},
                  nav::Default{}, {}, feed, site);
  html::Nodes items;
  for (const auto& [job_name, b] : builds)
    items.push_back(
        el("li", {{"class", "py-2"}},
           {check_icon(b.result), text(" " + job_name + " " + pp_platform(b.platform) + " "),
            link(build_link(job_name, b), pp_ptime(b.start)), text(" " + vardek::pp_execution_result(b.result))}));
  return layout("Failed builds", {el("h1", {{"class", "text-4xl font-bold"}}, {text("Failed builds")}),
                                  el("ul", {{"class", "divide-y"}}, std::move(items)),
                                  el("p", {},
                                     {text(fmt::format("View the next {} failed builds ", count)),
                                      link(links::failed_builds::make(count, start + count), "here"), text(".")})},
                nav::Default{}, {}, feed, site);
}

// Build page.

namespace job_build {

namespace {

// Paragraphs are separated by blank lines, where make_description splits them.
constexpr std::string_view dependencies_description =
    "This is an interactive visualization of dependencies, focusing on how shared dependencies are.\n\n"
    "In the middle you see the primary package. Edges shoot out to its direct dependencies, including build "
    "dependencies.\n\n"
    "From these direct dependencies, edges shoot out to sets of their own respective direct dependencies. These "
    "dependency-sets include duplicates (i.e. shared dependencies) across the other dependency sets - which are "
    "shown by hovering over the direct dependencies of the primary package.\n\n"
    "The lightness of nodes correspond to how shared they are. See the exact amount of reverse dependencies in the "
    "tooltip for each dependency.";

constexpr std::string_view treemap_description =
    "This interactive treemap shows the space-usage of modules/libraries inside the ELF binary. You can get more "
    "info from each block by hovering over them.\n\n"
    "On top of the treemap there is a scale, showing how much space the treemap itself constitutes of the binary, "
    "the excluded symbols/modules and the rest of the unaccounted data.";

// The frames take their column's width at every window width (nothing wider
// than the column, so nothing is cut off on a phone) and a height that
// follows the width up to a fixed bound.
constexpr std::string_view dependencies_style =
    "border: none; width: 100%; height: 45.4em; max-height: max(49vw, 24em); min-height: 24em;";
constexpr std::string_view treemap_style =
    "border: none; width: 100%; height: 49.4em; max-height: max(52vw, 26em); min-height: 26em;";

// The names of one type's devices, quoted and joined by ", " in manifest order. It returns an
// empty string when there are none.
std::string quoted_names(const solo5::Manifest& manifest, solo5::DeviceType type) {
  std::string out;
  for (const solo5::Device& d : manifest.devices) {
    if (d.type != type) continue;
    if (!out.empty()) out += ", ";
    out += base::quoted(d.name);
  }
  return out;
}

html::Node h3(std::string label) { return el("h3", {{"class", "text-xl font-bold my-2"}}, {text(std::move(label))}); }

}  // namespace

std::string solo5_devices(const solo5::Manifest& manifest) {
  const std::string block = quoted_names(manifest, solo5::DeviceType::block_basic);
  const std::string net = quoted_names(manifest, solo5::DeviceType::net_basic);
  // Four cases: no devices, net only, block only, or both with block first.
  if (block.empty() && net.empty()) return "with no devices in solo5 manifest";
  if (block.empty()) return "with net devices " + net;
  if (net.empty()) return "with block devices " + block;
  return "with block devices " + block + ", and net devices " + net;
}

html::Nodes make_artifacts(std::string_view job_name, const base::Uuid& build_uuid, const std::vector<file>& artifacts,
                           const std::optional<file>& main_binary, const std::optional<Solo5Info>& solo5) {
  html::Nodes entries;
  for (const file& f : artifacts) {
    // The link and the shown text both use the full relative path.
    const std::string path = f.filepath.string();
    entries.push_back(
        el("dt", {},
           {el("a",
               {{"href", links::job_build_artifact::make(job_name, build_uuid, links::job_build_artifact::File{path})},
                {"class", "link"}},
               {el("code", {}, {text(path), text(size_text(f))})})}));
    html::Nodes dd{el("code", {{"class", "wrap"}}, {text("SHA256:"), text(hex(f))})};
    // The device line goes under the main binary only, and only when solo5 info is known.
    if (main_binary && solo5 && f == *main_binary) {
      dd.push_back(el("br"));
      dd.push_back(text(solo5_devices(solo5->first)));
    }
    entries.push_back(el("dd", {{"class", "mb-2"}}, std::move(dd)));
  }
  return {h3("Build artifacts"), el("dl", {}, std::move(entries))};
}

html::Nodes make_reproductions(std::string_view job_name, const build& b, const std::vector<build>& same_input,
                               const std::vector<build>& different_input) {
  html::Nodes items;
  for (const build& other : same_input)
    items.push_back(el(
        "li", {},
        {text("on " + other.platform + ", same input, "), link(build_link(job_name, other), pp_ptime(other.start))}));
  for (const build& other : different_input)
    items.push_back(el(
        "li", {},
        {text("on " + other.platform + ", different input, "), link(compare_link(other, b), pp_ptime(other.start))}));
  // The heading counts both lists together.
  return {el("div", {},
             {h3(fmt::format("Reproduced by {} builds", same_input.size() + different_input.size())),
              el("ul", {{"class", "list-disc list-inside"}}, std::move(items))})};
}

html::Nodes make_not_reproducible(const build& b, const std::vector<build>& same_input_different_output,
                                  bool diffoscope_links) {
  // No such builds means no heading either.
  if (same_input_different_output.empty()) return {};
  html::Nodes items;
  for (const build& other : same_input_different_output) {
    html::Nodes item{text("on " + other.platform + ", "),
                     link(compare_link(other, b), pp_ptime(other.start), "link-red")};
    // Both builds of the list have main binaries, and they differ.
    if (diffoscope_links) {
      item.push_back(text(" "));
      item.push_back(link(links::compare_builds::make_diffoscope(other.uuid, b.uuid), "(diffoscope report)"));
    }
    items.push_back(el("li", {}, std::move(item)));
  }
  return {h3("Same input, different output (not reproducible!)"),
          el("ul", {{"class", "list-disc list-inside"}}, std::move(items))};
}

html::Nodes make_comparisons_same_platform(const build& b, const std::optional<build>& previous,
                                           const std::optional<build>& latest, const std::optional<build>& next) {
  html::Nodes items;
  // Listed as latest, then later, then earlier. A neighbour that is absent or is this build itself
  // is skipped, but the heading is written even with no items.
  const std::pair<const char*, const std::optional<build>*> neighbours[] = {
      {"Latest build ", &latest},
      {"Later build with different output ", &next},
      {"Earlier build with different output ", &previous}};
  for (const auto& [label, other] : neighbours)
    if (*other && (*other)->uuid != b.uuid)
      items.push_back(el("li", {}, {text(label), link(compare_link(**other, b), pp_ptime((*other)->start))}));
  return {h3("Comparisons with other builds on the same platform"),
          el("ul", {{"class", "list-disc list-inside"}}, std::move(items))};
}

html::Node make_description(std::string_view description) {
  html::Nodes paragraphs;
  // "a\n\nb" (size 4) gives "a", then start 3 gives "b" and start 6, which ends the loop. An empty
  // text gives one empty paragraph.
  for (std::size_t start = 0; start <= description.size();) {
    // An npos from find is clamped to the size, so the last piece runs to the end.
    const std::size_t end = std::min(description.find("\n\n", start), description.size());
    paragraphs.push_back(el("p", {{"class", "my-2"}}, {text(std::string(description.substr(start, end - start)))}));
    // Skips both newlines. A text ending in "\n\n" gets one last empty paragraph before start
    // passes the end.
    start = end + 2;
  }
  return el("div", {{"class", "text-sm"}}, std::move(paragraphs));
}

bool has_viz_input(viz::VizType kind, const std::vector<file>& artifacts, const std::optional<file>& main_binary) {
  // The input path is derived from the main binary's path, if any. It counts only if one of the
  // build's artifacts has exactly that path.
  const std::optional<std::filesystem::path> input =
      viz::viz_input_filepath(kind, main_binary ? std::optional(main_binary->filepath) : std::nullopt);
  return input && std::ranges::any_of(artifacts, [&](const file& f) { return f.filepath == *input; });
}

html::Nodes make_viz_section(std::string_view job_name, const std::vector<file>& artifacts,
                             const std::optional<file>& main_binary, const base::Uuid& build_uuid) {
  struct Frame {
    viz::VizType kind;
    links::job_build_artifact::Artifact which;
    const char* title;
    std::string_view style;
    std::string_view description;
    // Said in place of a frame whose input the build lacks, which would
    // otherwise show an error page inside the frame.
    const char* missing;
  };
  // Dependencies come first, then the treemap. Each frame's URL is the build's artifact URL for
  // its kind.
  const Frame frames[] = {
      {viz::VizType::Dependencies, links::job_build_artifact::VizDependencies{}, "Opam dependencies",
       dependencies_style, dependencies_description, "No dependency graph: this build has no opam-switch."},
      {viz::VizType::Treemap, links::job_build_artifact::VizTreemap{}, "Binary dissection", treemap_style,
       treemap_description, "No binary dissection: this build has no debug file of its main binary."}};
  html::Nodes out;
  for (const Frame& f : frames) {
    // Checked per frame, so one visualisation can appear while the other is replaced by its text.
    if (!has_viz_input(f.kind, artifacts, main_binary)) {
      out.push_back(el("p", {{"class", "my-2"}}, {text(f.missing)}));
      continue;
    }
    out.push_back(el("figure", {{"class", "my-2"}},
                     {el("iframe", {{"src", links::job_build_artifact::make(job_name, build_uuid, f.which)},
                                    {"title", f.title},
                                    {"style", std::string(f.style)}}),
                      el("figcaption", {}, {make_description(f.description)})}));
  }
  return out;
}

html::Nodes make_build_info(const Page& page, bool diffoscope_links) {
  const build& b = page.build;
  // Shorthand for this build's artifact URLs.
  const auto suffix = [&](const links::job_build_artifact::Artifact& which) {
    return links::job_build_artifact::make(page.job_name, b.uuid, which);
  };
  html::Nodes out{el("h2", {{"id", "build"}, {"class", "text-2xl font-bold"}}, {text("Build " + pp_ptime(b.start))}),
                  el("div", {{"class", ""}},
                     {el("table", {{"class", "w-full border-collapse my-2"}},
                         {el("thead", {},
                             {el("tr", {{"class", "border"}},
                                 {el("th", {}, {text("Platform")}), el("th", {}, {text("Duration")}),
                                  el("th", {}, {text("Execution Result")})})}),
                          el("tbody", {},
                             {el("tr", {{"class", "text-center border"}},
                                 {el("td", {}, {text(b.platform)}),
                                  el("td", {}, {text(pp_span(base::diff(b.finish, b.start)) + ".")}),
                                  el("td", {}, {text(vardek::pp_execution_result(b.result))})})})})}),
                  h3("Build info"),
                  el("div", {{"class", "flex gap-4"}},
                     {el("div", {}, {link(suffix(links::job_build_artifact::Console{}), "Console output -->")}),
                      el("div", {}, {link(suffix(links::job_build_artifact::Script{}), "Build script -->")})})};
  // The two statement links appear only when the page carries a statement.
  if (page.statement)
    out.push_back(el("div", {{"class", "flex gap-4"}},
                     {el("div", {}, {link(suffix(links::job_build_artifact::Attestation{}), "Signed statement -->")}),
                      el("div", {}, {link(suffix(links::job_build_artifact::Attestations{}), "All statements -->")})}));
  append(out, make_artifacts(page.job_name, b.uuid, page.artifacts, page.main_binary, page.solo5));
  // Reproduction and comparison sections appear only for builds that exited with code 0; a failed
  // build's info ends with its artifacts.
  if (exited_zero(b.result)) {
    append(out, make_reproductions(page.job_name, b, page.same_input_same_output, page.different_input_same_output));
    append(out, make_not_reproducible(b, page.same_input_different_output, diffoscope_links));
    append(out, make_comparisons_same_platform(b, page.previous, page.latest, page.next));
  }
  return out;
}

html::Node make(const Page& page, bool diffoscope_links, const Site* site) {
  // Build info and visualisations sit in two columns. The breadcrumbs lead to the job, its
  // platform and this build.
  return layout("Job " + page.job_name + " " + pp_ptime(page.build.start),
                {el("h1", {{"class", "text-4xl font-bold"}}, {text("Job " + page.job_name)}),
                 el("div", {{"class", "md:grid md:grid-cols-2 gap-8"}},
                    {el("div", {}, make_build_info(page, diffoscope_links)),
                     el("div", {}, make_viz_section(page.job_name, page.artifacts, page.main_binary, page.build.uuid))})},
                nav::Build{page.job_name, build_ref(page.build)}, {}, {}, site);
}

json make_json(const Page& page) {
  const build& b = page.build;
  // main_binary is a boolean here, unlike the object in the job list. The times are in RFC 3339
  // form.
  json j = {{"job", page.job_name},
            {"uuid", base::to_string(b.uuid)},
            {"platform", b.platform},
            {"start_time", base::to_rfc3339(b.start)},
            {"finish_time", base::to_rfc3339(b.finish)},
            {"main_binary", b.main_binary.has_value()}};
  // The attestation URLs and the solo5 data are added only when present, so these keys are
  // otherwise absent.
  if (page.statement) {
    j["attestation"] = links::job_build_artifact::make(page.job_name, b.uuid, links::job_build_artifact::Attestation{});
    j["attestations"] = links::job_build_artifact::make(page.job_name, b.uuid, links::job_build_artifact::Attestations{});
  }
  if (page.solo5) {
    j["solo5_manifest"] = make_solo5_manifest_json(page.solo5->first);
    j["solo5_abi"] = make_solo5_abi_json(page.solo5->second);
  }
  return j;
}

}  // namespace job_build

}  // namespace views
