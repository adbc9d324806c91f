/*
 * Builds, once, the ordered list of every migration and fixup, and derives from it the view that
 * holds only the migrations. Each entry is produced by its module's migration() or fixup()
 * accessor and stored by value in a std::variant.
 */
#include "bin/migrations/catalogue.hpp"

#include "bin/migrations/m20210126.hpp"
#include "bin/migrations/m20210202.hpp"
#include "bin/migrations/m20210216.hpp"
#include "bin/migrations/m20210218.hpp"
#include "bin/migrations/m20210308.hpp"
#include "bin/migrations/m20210427.hpp"
#include "bin/migrations/m20210531.hpp"
#include "bin/migrations/m20210602.hpp"
#include "bin/migrations/m20210608.hpp"
#include "bin/migrations/m20210609.hpp"
#include "bin/migrations/m20210625.hpp"
#include "bin/migrations/m20210629.hpp"
#include "bin/migrations/m20210630.hpp"
#include "bin/migrations/m20210701.hpp"
#include "bin/migrations/m20210706.hpp"
#include "bin/migrations/m20210707a.hpp"
#include "bin/migrations/m20210707b.hpp"
#include "bin/migrations/m20210707c.hpp"
#include "bin/migrations/m20210707d.hpp"
#include "bin/migrations/m20210712a.hpp"
#include "bin/migrations/m20210712b.hpp"
#include "bin/migrations/m20210712c.hpp"
#include "bin/migrations/m20210910.hpp"
#include "bin/migrations/m20211105.hpp"
#include "bin/migrations/m20220509.hpp"
#include "bin/migrations/m20230911.hpp"
#include "bin/migrations/m20230914.hpp"

namespace catalogue {

const std::vector<Entry>& entries() {
  // The static vector is built on the first call and never changed afterwards. Its order is the
  // order written here, with fixups placed among the migrations by date.
  static const std::vector<Entry> all = {
      m20210126::migration(),
      m20210202::migration(),
      m20210216::migration(),
      m20210218::migration(),
      m20210308::fixup(),
      m20210427::migration(),
      m20210531::migration(),
      m20210602::migration(),
      m20210608::migration(),
      m20210609::migration(),
      m20210625::migration(),
      m20210629::migration(),
      m20210630::migration(),
      m20210701::migration(),
      m20210706::migration(),
      m20210707a::fixup(),
      m20210707b::fixup(),
      m20210707c::fixup(),
      m20210707d::fixup(),
      m20210712a::migration(),
      m20210712b::fixup(),
      m20210712c::migration(),
      m20210910::fixup(),
      m20211105::migration(),
      m20220509::migration(),
      m20230911::migration(),
      m20230914::migration(),
  };
  return all;
}

// The pointers point into the static vector from entries(). That vector is never modified after it
// is built, so they stay valid for the rest of the program.
std::vector<const grej::Migration*> migrations() {
  std::vector<const grej::Migration*> out;
  // Fixup entries are skipped, so the result holds the migrations alone and keeps their relative
  // order.
  for (const Entry& e : entries())
    if (const auto* m = std::get_if<grej::Migration>(&e)) out.push_back(m);
  return out;
}

}  // namespace catalogue
