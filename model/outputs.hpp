#pragma once
// What a build's output files are to the store and the pages: which are
// stored, the id of the inputs, the job's tags.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/representation.hpp"
#include "records/vardek.hpp"

namespace model {

// Files never stored as artifacts: a last segment "README.md", or the last
// extension ".build-hashes" (a leading dot starts no extension).
bool not_interesting(std::string_view path);
// The records of the uploaded files stored as artifacts, hashed, in upload order.
std::vector<representation::file> stage(const std::vector<vardek::output_file>& data);
// SHA-256 over the digests of "opam-switch", "build-environment" and
// "system-packages"; none unless all three were uploaded.
std::optional<std::string> compute_input_id(const std::vector<representation::file>& artifacts);

struct SectionSynopsis {
  std::optional<std::string> section;
  std::optional<std::string> synopsis;
  std::optional<std::string> description;
};
// From the first "opam-switch" file (by last segment) with exactly one root
// package; all absent when there is none or it does not parse.
SectionSynopsis infer_section_and_synopsis(const std::vector<vardek::output_file>& data);
// The contents of "README.md", else of the first file whose last segment is
// "README.md".
std::optional<std::string> find_readme(const std::vector<vardek::output_file>& data);

}  // namespace model
