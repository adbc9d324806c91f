#pragma once
// The descriptor of every step (steps.def), for the catalogue and the tests.
#include "migrations/framework.hpp"

namespace migrations::steps {

#define VARDEK_MIGRATION(name) \
  namespace name {             \
  const Migration& migration(); \
  }
#define VARDEK_FIXUP(name) \
  namespace name {         \
  const Fixup& fixup();    \
  }
#include "migrations/steps/steps.def"
#undef VARDEK_MIGRATION
#undef VARDEK_FIXUP

}  // namespace migrations::steps
