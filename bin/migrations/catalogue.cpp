#include "bin/migrations/catalogue.hpp"

#include "bin/migrations/m20210126.hpp"
#include "bin/migrations/m20210202.hpp"
#include "bin/migrations/m20210308.hpp"
#include "bin/migrations/m20210707a.hpp"
#include "bin/migrations/m20210707b.hpp"
#include "bin/migrations/m20210707c.hpp"
#include "bin/migrations/m20210707d.hpp"
#include "bin/migrations/m20210712b.hpp"
#include "bin/migrations/m20210910.hpp"

namespace catalogue {

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      m20210126::migration(),
      m20210202::migration(),
      m20210308::fixup(),
      m20210707a::fixup(),
      m20210707b::fixup(),
      m20210707c::fixup(),
      m20210707d::fixup(),
      m20210712b::fixup(),
      m20210910::fixup(),
  };
  return all;
}

std::vector<const grej::Migration*> migrations() {
  std::vector<const grej::Migration*> out;
  for (const Entry& e : entries())
    if (const auto* m = std::get_if<grej::Migration>(&e)) out.push_back(m);
  return out;
}

}  // namespace catalogue
