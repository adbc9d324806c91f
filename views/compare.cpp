/*
 * Renders the comparison of two builds from the same diffs, both as an HTML page and as JSON.
 * compare_builds gets its non-empty difference sections from sections(), which pairs each list of
 * the environment, system package and opam diffs with an id, a title and a count, and renders the
 * list through the public helpers below. The page then holds the headings, the main-binary
 * overview, the notes, a table of contents linking the section ids, and the sections.
 * compare_builds_json builds nested ordered JSON instead. Both forms take their verdict from
 * same_main_binary, so they agree.
 */
#include "views/compare.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "platform/base/hex.hpp"
#include "views/links.hpp"
#include "views/layout.hpp"

namespace views {

using html::el;
using html::text;

namespace {

// An empty list gives [] rather than null, because the array is created before any entry is added.
nlohmann::ordered_json entries_json(const std::vector<model::KeyValue>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back({{"name", e.key}, {"version", e.value}});
  return out;
}


// Prints each item with print inside one code element and puts a br after every line, the last one
// included; with no items the code element is empty.
template <typename Items, typename Print>
html::Node lines(const Items& items, Print print) {
  html::Nodes children;
  for (const auto& item : items) {
    children.push_back(text(print(item)));
    children.push_back(el("br"));
  }
  return el("code", {{"class", "code-diff"}}, std::move(children));
}

// id is both the heading's anchor and the table of contents' link target; the table of contents
// shows count before title; content is moved into the page body.
struct Section {
  std::string_view id;
  std::string_view title;
  std::size_t count;
  html::Nodes content;
};

// Builds every candidate section in the page's fixed order: opam packages, then duniverse, opam
// file changes, environment and system packages. It then drops the sections with nothing to show.
std::vector<Section> sections(const model::KeyValueDiff& env_diff, const model::KeyValueDiff& pkg_diff,
                              const opamdiff::Comparison& opam_diff) {
  std::vector<Section> out{
      {"opam-packages-removed", "Opam packages removed", opam_diff.only_left.size(), {packages(opam_diff.only_left)}},
      {"opam-packages-installede", "New opam packages installed", opam_diff.only_right.size(),
       {packages(opam_diff.only_right)}},
      {"opam-packages-version-diff", "Opam packages with version changes", opam_diff.version_diffs.size(),
       {package_diffs(opam_diff.version_diffs)}}};
  // When the duniverse could not be parsed, one error section with count 1 replaces the three
  // duniverse sections, so it survives the filter below and its error text is shown.
  if (const auto& dun = opam_diff.duniverse; !dun) {
    out.push_back({"duniverse-dirs-error", "Duniverse parsing error", 1, {text(dun.error())}});
  } else {
    out.push_back({"duniverse-dirs-removed", "Duniverse directories removed", dun->only_left.size(),
                   {duniverse_dirs(dun->only_left)}});
    out.push_back({"duniverse-dirs-installed", "New duniverse directories installed", dun->only_right.size(),
                   {duniverse_dirs(dun->only_right)}});
    out.push_back({"duniverse-dirs-content-diff", "Duniverse directories with content changes",
                   dun->changed.size(), {duniverse_diffs(dun->changed)}});
  }
  // opam_diffs already returns several nodes per package, so its result is the content itself and
  // is not wrapped as one node.
  out.push_back({"opam-packages-opam-diff", "Opam packages with changes in their opam file",
                 opam_diff.opam_diffs.size(), opam_diffs(opam_diff.opam_diffs)});
  out.push_back({"env-removed", "Environment variables removed", env_diff.only_left.size(),
                 {key_values(env_diff.only_left)}});
  out.push_back({"env-added", "New environment variables added", env_diff.only_right.size(),
                 {key_values(env_diff.only_right)}});
  out.push_back({"env-changed", "Environment variables changed", env_diff.changed.size(),
                 {key_value_changes(env_diff.changed)}});
  out.push_back({"pkgs-removed", "System packages removed", pkg_diff.only_left.size(),
                 {key_values(pkg_diff.only_left)}});
  out.push_back({"pkgs-added", "New system packages added", pkg_diff.only_right.size(),
                 {key_values(pkg_diff.only_right)}});
  out.push_back({"pkgs-changed", "System packages changed", pkg_diff.changed.size(),
                 {key_value_changes(pkg_diff.changed)}});
  // A section with count 0 would show a heading over nothing, and removing it here also keeps it
  // out of the table of contents.
  std::erase_if(out, [](const Section& s) { return s.count == 0; });
  return out;
}

// The link text is the job, "@", the printed start time, a space and the printed platform.
html::Node build_link(std::string_view job, const representation::build& build) {
  return el("a", {{"href", links::job_build::make(job, build.uuid)}, {"class", "link"}},
            {txtf("{}@{} {}", job, pp_ptime(build.start), pp_platform(build.platform))});
}

// main_binary is true exactly when a size is given; main_binary_size is then that size and
// otherwise null.
nlohmann::ordered_json side_json(std::string_view job, const representation::build& build,
                                 std::optional<std::int64_t> main_binary_size) {
  return {{"job", job},
          {"uuid", base::to_string(build.uuid)},
          {"platform", build.platform},
          {"start_time", base::to_rfc3339(build.start)},
          {"finish_time", base::to_rfc3339(build.finish)},
          {"main_binary", main_binary_size.has_value()},
          {"main_binary_size", main_binary_size ? nlohmann::ordered_json(*main_binary_size) : nullptr}};
}

// One line per side with its digest, then whether the binaries differ: the
// first thing a reader of a comparison wants to know.
html::Nodes main_binaries(const Overview& overview) {
  // which is "left" or "right". It stays lower case in the sentence for a missing binary and
  // becomes "Left" or "Right" before a digest, which is hex-encoded from the raw bytes.
  auto side = [](std::string_view which, const std::optional<std::string>& sha256) {
    if (!sha256) return el("li", {}, {txtf("The {} build has no main binary.", which)});
    return el("li", {}, {txtf("{} main binary: SHA-256 ", which == "left" ? "Left" : "Right"),
                         el("code", {{"class", "wrap"}}, {text(base::hex_encode(*sha256))})});
  };
  auto same = same_main_binary(overview);
  // A missing binary on either side gives nullopt and the "cannot be compared" sentence; only two
  // present digests give "same" or "differ".
  std::string verdict = !same  ? "The main binaries cannot be compared, as a build has none."
                        : *same ? "The main binaries are the same."
                                : "The main binaries differ.";
  return {el("h3", {{"id", "main-binaries"}}, {text("Main binaries")}),
          el("ul", {}, {side("left", overview.sha256_left), side("right", overview.sha256_right)}),
          el("p", {}, {el("strong", {}, {text(std::move(verdict))})})};
}

// Without notes the heading is left out as well, and each note becomes a list item with "."
// appended.
html::Nodes notes(const std::vector<std::string>& notes) {
  if (notes.empty()) return {};
  html::Nodes items;
  for (const auto& n : notes) items.push_back(el("li", {}, {text(n + ".")}));
  return {el("h3", {{"id", "comparison-notes"}}, {text("Notes on this comparison")}), el("ul", {}, std::move(items))};
}

nlohmann::ordered_json main_binaries_json(const Overview& overview) {
  // An absent digest becomes JSON null, not a missing key, so both digest keys and "same" are
  // always present.
  auto hex = [](const std::optional<std::string>& sha256) {
    return sha256 ? nlohmann::ordered_json(base::hex_encode(*sha256)) : nlohmann::ordered_json(nullptr);
  };
  auto same = same_main_binary(overview);
  return {{"left_sha256", hex(overview.sha256_left)},
          {"right_sha256", hex(overview.sha256_right)},
          {"same", same ? nlohmann::ordered_json(*same) : nlohmann::ordered_json(nullptr)}};
}

}  // namespace

// Compares the raw digests; if either side is absent the answer is none, and that includes both
// sides being absent.
std::optional<bool> same_main_binary(const Overview& overview) {
  if (!overview.sha256_left || !overview.sha256_right) return std::nullopt;
  return *overview.sha256_left == *overview.sha256_right;
}

html::Node key_values(const std::vector<model::KeyValue>& entries) {
  return lines(entries, [](const model::KeyValue& e) { return fmt::format("{} {}", e.key, e.value); });
}

html::Node key_value_changes(const std::vector<model::KeyValueChange>& changes) {
  // Each change prints as the key, a space, then left and right joined by "->", for example "HOME
  // /a->/b".
  return lines(changes,
               [](const model::KeyValueChange& c) { return fmt::format("{} {}->{}", c.key, c.left, c.right); });
}

html::Node packages(const opam::PackageSet& set) { return lines(set, opamdiff::pp_opampackage); }

html::Node package_diffs(const std::vector<opamdiff::VersionDiff>& diffs) {
  return lines(diffs, opamdiff::pp_version_diff);
}

html::Node duniverse_dirs(const std::vector<opamdiff::DuniverseDir>& dirs) {
  return lines(dirs, opamdiff::pp_duniverse_dir);
}

html::Node duniverse_diffs(const std::vector<opamdiff::DuniverseChange>& changes) {
  return lines(changes, opamdiff::pp_duniverse_diff);
}

// Unlike the other helpers, this yields three nodes per diff: a heading from pp_opam_diff, the
// diff text in pre/code, and a br. The caller splices them in directly.
html::Nodes opam_diffs(const std::vector<opamdiff::OpamDiff>& diffs) {
  html::Nodes out;
  for (const auto& d : diffs) {
    out.push_back(el("h4", {{"class", "text-md text-primary-500"}}, {text(opamdiff::pp_opam_diff(d))}));
    out.push_back(el("pre", {}, {el("code", {}, {text(d.diff)})}));
    out.push_back(el("br"));
  }
  return out;
}

html::Node compare_builds(std::string_view job_left, std::string_view job_right,
                          const representation::build& build_left, const representation::build& build_right,
                          const model::KeyValueDiff& env_diff, const model::KeyValueDiff& pkg_diff,
                          const opamdiff::Comparison& opam_diff, const Overview& overview,
                          const std::optional<std::string>& diffoscope_report, const Site* site) {
  // The sections are computed first so the table of contents can count and link them before their
  // content is moved into the body.
  std::vector<Section> shown = sections(env_diff, pkg_diff, opam_diff);
  html::Nodes toc;
  for (const auto& s : shown)
    toc.push_back(el("li", {},
                     {el("a", {{"href", fmt::format("#{}", s.id)}, {"class", "link"}},
                         {txtf("{} {}", s.count, s.title)})}));
  html::Nodes body{
      el("h1", {{"class", "text-center"}}, {text("Comparing builds")}),
      el("h2", {{"class", "text-center"}},
         {text("Builds "), build_link(job_left, build_left), text(" and "), build_link(job_right, build_right)}),
      el("h3", {{"class", "text-right"}},
         {el("a", {{"href", links::compare_builds::make(build_right.uuid, build_left.uuid)}, {"class", "link"}},
             {text("Compare in reverse direction")})})};
  if (diffoscope_report)
    body.push_back(el("h3", {{"class", "text-right"}},
                      {el("a", {{"href", *diffoscope_report}, {"class", "link"}},
                          {text("Diffoscope report of the main binaries")})}));
  for (auto& node : main_binaries(overview)) body.push_back(std::move(node));
  for (auto& node : notes(overview.notes)) body.push_back(std::move(node));
  // Builds that differ in nothing would otherwise show headings and no answer.
  if (shown.empty())
    body.push_back(el("p", {}, {text(std::string(no_differences))}));
  else
    body.push_back(el("ul", {}, std::move(toc)));
  // Sections follow in the order sections() produced them, and each heading carries the id the
  // table of contents links to. Their content is moved out, since shown is not read afterwards.
  for (auto& s : shown) {
    body.push_back(el("h3", {{"id", std::string(s.id)}}, {text(std::string(s.title))}));
    for (auto& node : s.content) body.push_back(std::move(node));
  }
  nav::Comparison nav{{std::string(job_left), build_ref(build_left)}, {std::string(job_right), build_ref(build_right)}};
  return layout(fmt::format("Comparing builds {} and {}", base::to_string(build_left.uuid),
                            base::to_string(build_right.uuid)),
                std::move(body), nav, {}, {}, site);
}

// Everything but the title and the body uses layout's defaults; heading serves both as the page
// title and as its h1.
html::Node diffoscope_status(std::string_view heading, std::string_view message) {
  return layout(heading, {el("h1", {}, {text(std::string(heading))}), el("p", {}, {text(std::string(message))})});
}

nlohmann::ordered_json compare_builds_json(std::string_view job_left, std::string_view job_right,
                                           const representation::build& build_left,
                                           const representation::build& build_right,
                                           std::optional<std::int64_t> main_binary_size_left,
                                           std::optional<std::int64_t> main_binary_size_right,
                                           const model::KeyValueDiff& env_diff, const model::KeyValueDiff& pkg_diff,
                                           const opamdiff::Comparison& opam_diff, const Overview& overview) {
  // ordered_json keeps insertion order, so the keys appear in this order; notes are emitted as a
  // plain array of strings.
  return {{"main_binaries", main_binaries_json(overview)},
          {"notes", overview.notes},
          {"left", side_json(job_left, build_left, main_binary_size_left)},
          {"right", side_json(job_right, build_right, main_binary_size_right)},
          {"env_diff", diff_map_to_json(env_diff)},
          {"package_diff", diff_map_to_json(pkg_diff)},
          {"opam_diff", opamdiff::compare_to_json(opam_diff)}};
}

// changed is created as an explicit array so that having no changes serialises as [], like the
// other two lists.
nlohmann::ordered_json diff_map_to_json(const model::KeyValueDiff& diff) {
  auto changed = nlohmann::ordered_json::array();
  for (const auto& c : diff.changed)
    changed.push_back({{"name", c.key}, {"version_left", c.left}, {"version_right", c.right}});
  return {{"left_packages", entries_json(diff.only_left)},
          {"right_packages", entries_json(diff.only_right)},
          {"different_versions", std::move(changed)}};
}


}  // namespace views
