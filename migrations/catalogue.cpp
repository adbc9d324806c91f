/*
 * Builds one static list of every migration and fixup by expanding steps.def, where each
 * VARDEK_MIGRATION line becomes `steps::name::migration()` and each VARDEK_FIXUP
 * `steps::name::fixup()`, in the file's order.
 */
#include "migrations/catalogue.hpp"

#include "migrations/steps/steps.hpp"

namespace migrations::catalogue {

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
#define VARDEK_MIGRATION(name) steps::name::migration(),
#define VARDEK_FIXUP(name) steps::name::fixup(),
#include "migrations/steps/steps.def"
#undef VARDEK_MIGRATION
#undef VARDEK_FIXUP
  };
  return all;
}

// The pointers point into the static list, so they stay valid for the program's lifetime.
std::vector<const Migration*> migrations() {
  std::vector<const Migration*> out;
  for (const Entry& e : entries())
    if (const auto* m = std::get_if<Migration>(&e)) out.push_back(m);
  return out;
}

}  // namespace migrations::catalogue
