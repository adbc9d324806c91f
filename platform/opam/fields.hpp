#pragma once
// Reading the fields of an opam file the way opam gives them meaning. A field
// of the wrong shape reads as absent, as in opam, where it is a warning only;
// of a repeated field the first counts, except for `x-` extension fields,
// where the last does.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opam/checksum.hpp"
#include "platform/opam/formula.hpp"
#include "platform/opam/syntax.hpp"

namespace opam {

// The first field with this name among the items (of a file or a section).
const Value* field(const Items& items, std::string_view name);
const Value* field(const File& file, std::string_view name);
// The first section of this kind (and label, when given).
const Section* section(const Items& items, std::string_view kind,
                       std::optional<std::string_view> label = std::nullopt);
// A string field's text, if the field is present and a string.
std::optional<std::string> string_field(const Items& items, std::string_view name);

// `name:` and `version:`, trimmed; absent if missing or invalid.
std::optional<std::string> name(const File& file);
std::optional<std::string> version(const File& file);

// `synopsis:`, `description:` and the legacy `descr:`, which replaces both
// (first line the synopsis, the rest the body). The synopsis is absent only
// when none of the three is present; the body is absent also when empty.
std::optional<std::string> synopsis(const File& file);
std::optional<std::string> description(const File& file);

// Extension fields: names starting with `x-` (case matters).
bool is_extension(std::string_view field_name);
std::map<std::string, Value> extensions(const File& file);
const Value* extension(const File& file, std::string_view name);

// The `url { … }` section. Absent without a section or a string `src`;
// `checksum` and `mirrors` take one element without brackets too, and one bad
// checksum drops them all.
struct Url {
  std::string src;
  std::vector<Checksum> checksums;
  std::vector<std::string> mirrors;
  std::optional<std::string> subpath;
  friend bool operator==(const Url&, const Url&) = default;
};
std::optional<Url> url(const File& file);
std::optional<Url> url_of(const Section& section);  // also for `extra-source`

// The parsed `depends` formula; absent when missing or malformed.
std::optional<Formula> depends(const File& file);
// Whether the package name occurs anywhere in `depends`, in any branch.
bool depends_on(const File& file, std::string_view package_name);

// Trims blanks as opam does: space, tab, LF, CR, form feed.
std::string trim(std::string_view text);

// The depth a field value is written at (a list counts one more than its
// first element, an empty list 1, an option as its head) and the value
// wrapped in one-element lists up to `depth`, for fields that may leave out
// their outer brackets.
int list_depth(const Value& value);
Value with_depth(Value value, int depth);

}  // namespace opam
