// 8 -> 9: job tags, with section, synopsis and description inferred from the latest successful build.
#include "migrations/steps/steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/base/text.hpp"
#include "platform/opam/fields.hpp"
#include "platform/opam/switch.hpp"
#include "migrations/job_tags.hpp"
#include "records/vardek.hpp"

namespace migrations::steps::m20210629 {

namespace {


// From the last "." of the last segment that follows at least one other
// character; empty when there is none.
std::string_view last_extension(std::string_view path) {
  auto name = base::last_segment(path);
  auto dot = name.rfind('.');
  // Example: "a.tar.txz" gives ".txz". ".profile" and "..x" give empty, because only dots come
  // before their last dot. A name with no dot also gives empty.
  if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot) return {};
  return name.substr(dot);
}

// Each field stays empty when it cannot be inferred. migrate writes a job tag only for the fields
// that are set.
struct Inferred {
  std::optional<std::string> section;
  std::optional<std::string> synopsis;
  std::optional<std::string> description;
};

// This step's own inference, with its own section names: none of the three
// without an opam-switch; with one, always a section.
Result<Inferred> infer_section_and_synopsis(std::int64_t build, const std::vector<vardek::output_file>& artifacts) {
  // Looks for the first artifact whose last path segment is opam-switch. Without one, the build
  // yields no tags at all.
  auto switch_file = std::find_if(artifacts.begin(), artifacts.end(),
                                  [](const auto& f) { return base::last_segment(f.path) == "opam-switch"; });
  if (switch_file == artifacts.end()) return Inferred{};
  const auto unparsable = [&](std::string_view why) {
    return model::message(
        fmt::format("build {}: artifact {} is not an opam switch export: {}", build, switch_file->path, why));
  };
  // The parser can fail either by returning an error or by throwing. Both become the same message
  // naming the build and the artifact.
  try {
    auto sw = opam::parse_switch_export(switch_file->contents);
    if (!sw) return unparsable(sw.error());
    Inferred out;
    // The first artifact under bin/ with a non-empty name chooses the section by its extension.
    auto binary = std::find_if(artifacts.begin(), artifacts.end(),
                               [](const auto& f) { return f.path.starts_with("bin/") && f.path.size() > 4; });
    const std::string_view extension = binary == artifacts.end() ? std::string_view{} : last_extension(binary->path);
    // Order matters: .deb and .txz take precedence. The metrics-influx check only chooses between
    // the two unikernel sections, for example a .hvt binary with metrics-influx installed.
    if (extension == ".deb") out.section = "Debian Package";
    else if (extension == ".txz") out.section = "FreeBSD Package";
    else if (opam::contains_name(sw->installed, "metrics-influx"))
      out.section = "Unikernel (with metrics reported to Influx)";
    else out.section = "Unikernel";
    // Synopsis and description are set only when the switch has exactly one root and that root's
    // definition is in the export. With two roots, neither is set.
    if (sw->roots.size() == 1) {
      if (const opam::File* definition = opam::definition(*sw, sw->roots.begin()->name)) {
        out.synopsis = opam::synopsis(*definition);
        out.description = opam::description(*definition);
      }
    }
    return out;
  } catch (const std::exception& e) {
    return unparsable(e.what());
  }
}

Result<> migrate(const std::string& datadir, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 8));
  VK_TRY(exec_all(conn, {vardek_db::schema::create_tag, vardek_db::schema::create_job_tag}));
  // The three tag ids are created once, before any job is visited, and reused for every job.
  const std::int64_t section = VK_TRY(job_tags::add_tag(conn, "section"));
  const std::int64_t synopsis = VK_TRY(job_tags::add_tag(conn, "synopsis"));
  const std::int64_t description = VK_TRY(job_tags::add_tag(conn, "description"));
  // Calls the lambda once per job, with that job's chosen build and its files, and reports
  // progress under this label.
  VK_TRY(job_tags::for_each_latest(
      datadir, conn, "Jobs tagged",
      [&](std::int64_t job, std::int64_t build, const job_tags::Files& files) -> Result<> {
        // An unparsable switch export fails the whole step instead of skipping the job.
        auto inferred = VK_TRY(infer_section_and_synopsis(build, files));
        // Pairs each tag id with a pointer into inferred, so each field that is set adds one
        // job_tag row and unset fields add none.
        for (const auto& [tag, value] : {std::pair{section, &inferred.section}, {synopsis, &inferred.synopsis},
                                          {description, &inferred.description}})
          if (*value) VK_TRY(job_tags::add_job_tag(conn, tag, **value, job));
        return {};
      }));
  return set_version(conn, 9);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 9));
  // Both tables are dropped together with every tag and job tag they hold.
  VK_TRY(exec_all(conn, {"DROP TABLE tag", "DROP TABLE job_tag"}));
  return set_version(conn, 8);
}

}  // namespace

const Migration& migration() {
  static const Migration m{9, 8, "2021-06-29", "add tag and job_tag table", "remove tag and job tag table",
                                 migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20210629
