#pragma once
// The browsing pages and their JSON forms: the index (views::builds), a
// job's builds (views::job), the failed builds, and one build
// (views::job_build). Pure functions of data the handlers fetched.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/representation.hpp"
#include "model/pages.hpp"
#include "model/read.hpp"
#include "views/layout.hpp"
#include "platform/html/html.hpp"
#include "platform/solo5/solo5.hpp"
#include "viz/viz.hpp"

namespace views {

using model::Solo5Info;

// {"type": "solo5.manifest", "version", "devices": [{"name", "type"}...]}
nlohmann::ordered_json make_solo5_manifest_json(const solo5::Manifest& manifest);
// {"type": "solo5.abi", "target", "version"}
nlohmann::ordered_json make_solo5_abi_json(const solo5::Abi& abi);

// How an artifact's link names it: by its path in the build, or by its file
// name alone where the page already says which build it belongs to.
enum class ArtifactName { Path, Basename };

// A download link with the size, and the digest below it.
html::Node artifact(std::string_view job_name, const representation::build& build, const representation::file& file,
                    ArtifactName name = ArtifactName::Path);
void write_artifact(html::Writer& w, std::string_view job_name, const representation::build& build,
                    const representation::file& file, ArtifactName name = ArtifactName::Path);

namespace builds {

using namespace model::index_page;

// With ShowAll the page lists expired jobs too, and offers the way back.
// With a site its title, introduction and contact head the page in place of
// the built-in ones.
html::Node make(model::Expiry expiry, const JobsBySection& jobs, const Site* site = nullptr);
// {"jobs": [...], "jobs_by_section": {...}}, sections in descending order.
nlohmann::ordered_json make_json(model::Expiry expiry, const JobsBySection& jobs);

const html::Nodes& make_header();
html::Nodes make_site_header(const Site& site);
html::Nodes make_body(const JobsBySection& jobs);
html::Node make_jobs(const std::vector<JobEntry>& jobs);
void write_platform_build(html::Writer& w, std::string_view job_name, const PlatformBuild& build);
const html::Nodes& make_failed_builds();
html::Nodes make_all_or_active(model::Expiry expiry);

}  // namespace builds

namespace job {

// The job's README as its page shows it.
struct Readme {
  std::string html;
};
// Markdown of at most `max_size` bytes rendered in safe mode (uploaders
// write it); a larger text is shown as it is, escaped, after a note: its
// rendering time grows with its size.
Readme render_readme(std::string_view markdown, std::uint64_t max_size);

// WithFailed: the list includes builds without a main binary. `readme` may
// be null: the job has none.
html::Node make(model::JobBuilds which, std::string_view job_name, const std::optional<std::string>& platform,
                const Readme* readme, const std::vector<model::JobBuild>& builds, const Site* site = nullptr);
// {"builds": [{"uuid", "main_binary": null or {"filename", "sha256", "size"}}...]}
nlohmann::ordered_json make_json(model::JobBuilds which, std::string_view job_name, const std::optional<std::string>& platform,
                                 const std::vector<model::JobBuild>& builds);
// A page of the list: "next" carries `limit` and the build to continue before.
nlohmann::ordered_json make_json_page(model::JobBuilds which, std::string_view job_name,
                                      const std::optional<std::string>& platform, const model::JobBuildsSlice& slice,
                                      std::size_t limit);

html::Nodes make_header(std::string_view job_name, const std::optional<std::string>& platform,
                        const Readme* readme);
html::Nodes make_builds(model::JobBuilds which, std::string_view job_name, const std::optional<std::string>& platform,
                        const std::vector<model::JobBuild>& builds);
void write_build(html::Writer& w, std::string_view job_name, const model::JobBuild& build);
html::Node make_build(std::string_view job_name, const model::JobBuild& build);
html::Nodes make_body(model::JobBuilds which, std::string_view job_name, const std::optional<std::string>& platform,
                      const Readme* readme, const std::vector<model::JobBuild>& builds);

}  // namespace job

// The page of builds without a main binary, `count` from offset `start`,
// with the link to the next page; its feed link keeps the platform filter.
html::Node failed_builds(std::int64_t start, std::int64_t count,
                         const std::vector<std::pair<std::string, representation::build>>& builds,
                         const std::optional<std::string>& platform = std::nullopt, const Site* site = nullptr);

namespace job_build {

using Page = model::BuildPage;

// With `diffoscope_links`, each build of the "not reproducible" list links
// the diffoscope report of its main binary and this build's.
html::Node make(const Page& page, bool diffoscope_links = false, const Site* site = nullptr);
// {"job", "uuid", "platform", "start_time", "finish_time", "main_binary",
//  "attestation" and "attestations" (links) when the statement is stored,
//  and "solo5_manifest", "solo5_abi" when the notes are known}
nlohmann::ordered_json make_json(const Page& page);

html::Nodes make_build_info(const Page& page, bool diffoscope_links = false);
html::Nodes make_artifacts(std::string_view job_name, const base::Uuid& build_uuid,
                           const std::vector<representation::file>& artifacts,
                           const std::optional<representation::file>& main_binary,
                           const std::optional<Solo5Info>& solo5);
html::Nodes make_reproductions(std::string_view job_name, const representation::build& build,
                               const std::vector<representation::build>& same_input,
                               const std::vector<representation::build>& different_input);
// Empty when every build with the same input produced the same binary.
html::Nodes make_not_reproducible(const representation::build& build,
                                  const std::vector<representation::build>& same_input_different_output,
                                  bool diffoscope_links = false);
html::Nodes make_comparisons_same_platform(const representation::build& build,
                                           const std::optional<representation::build>& previous,
                                           const std::optional<representation::build>& latest,
                                           const std::optional<representation::build>& next);
// A frame per visualisation whose input the build has (the rule of
// viz::viz_input_filepath), a one-line note in its place otherwise.
html::Nodes make_viz_section(std::string_view job_name, const std::vector<representation::file>& artifacts,
                             const std::optional<representation::file>& main_binary, const base::Uuid& build_uuid);
// The description as visible paragraphs, one per blank-line-separated block.
html::Node make_description(std::string_view description);
// Whether the build has the artifact the visualisation is rendered from.
bool has_viz_input(viz::VizType kind, const std::vector<representation::file>& artifacts,
                   const std::optional<representation::file>& main_binary);
// "with block devices \"a\", and net devices \"b\"" and the other three forms.
std::string solo5_devices(const solo5::Manifest& manifest);

}  // namespace job_build

}  // namespace views
