/*
 * Turns a build's uploaded output files into what the store and pages use. stage hashes each file
 * that not_interesting lets through, and compute_input_id combines the digests of three staged
 * inputs into one id. infer_section_and_synopsis reads the opam switch export, and find_readme
 * picks a README. The functions share no state and may be called in any order.
 */
#include "model/outputs.hpp"

#include <algorithm>
#include <exception>

#include "platform/base/sha256.hpp"
#include "platform/base/text.hpp"
#include "platform/opam/fields.hpp"
#include "platform/opam/switch.hpp"

namespace model {


bool not_interesting(std::string_view path) {
  return base::last_segment(path) == "README.md" || base::last_extension(path) == ".build-hashes";
}

std::vector<representation::file> stage(const std::vector<vardek::output_file>& data) {
  std::vector<representation::file> staged;
  for (const auto& f : data)
    if (!not_interesting(f.path))
      staged.push_back(representation::file{f.path, base::sha256(f.contents), static_cast<std::int64_t>(f.contents.size())});
  return staged;
}

std::optional<std::string> compute_input_id(const std::vector<representation::file>& artifacts) {
  std::string digests;
  for (std::string_view name : {"opam-switch", "build-environment", "system-packages"}) {
    // Matches the whole stored path, not the last segment as infer_section_and_synopsis does, so
    // "x/opam-switch" does not count.
    auto it = std::find_if(artifacts.begin(), artifacts.end(), [&](const representation::file& f) { return f.filepath == name; });
    if (it == artifacts.end()) return std::nullopt;
    // Digests are appended in the list's fixed order, so the id does not depend on upload order.
    digests += it->sha256;
  }
  return base::sha256(digests);
}

SectionSynopsis infer_section_and_synopsis(const std::vector<vardek::output_file>& data) {
  auto entry = std::find_if(data.begin(), data.end(),
                            [](const vardek::output_file& f) { return base::last_segment(f.path) == "opam-switch"; });
  if (entry == data.end()) return {};
  try {
    auto sw = opam::parse_switch_export(entry->contents);
    // A switch with zero or several roots leaves every field absent, not just the section.
    if (!sw || sw->roots.size() != 1) return {};
    const std::string& root = sw->roots.begin()->name;
    const opam::File* opam_file = opam::definition(*sw, root);
    SectionSynopsis out;
    // A root such as "mirage-unikernel-dns" is a unikernel even without an opam definition; with
    // one, either extension field also makes it one.
    bool unikernel = root.starts_with("mirage-unikernel-");
    bool monitoring = false;
    if (opam_file) {
      out.synopsis = opam::synopsis(*opam_file);
      out.description = opam::description(*opam_file);
      unikernel = unikernel || opam::extension(*opam_file, "x-mirage-opam-lock-location") ||
                  opam::extension(*opam_file, "x-mkernel-pre-build");
      monitoring = opam::depends_on(*opam_file, "mirage-monitoring");
    }
    if (!unikernel) out.section = "Packages";
    else if (opam::contains_name(sw->installed, "metrics-influx") || monitoring)
      out.section = "Unikernels (with metrics reported to Influx)";
    else out.section = "Unikernels";
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> find_readme(const std::vector<vardek::output_file>& data) {
  // An exact top-level "README.md" wins over a nested one listed earlier.
  for (const auto& f : data)
    if (f.path == "README.md") return f.contents;
  for (const auto& f : data)
    if (base::last_segment(f.path) == "README.md") return f.contents;
  return std::nullopt;
}

}  // namespace model
