#include "bin/migrations/catalogue.hpp"

#include "bin/migrations/m20210126.hpp"
#include "bin/migrations/m20210202.hpp"
#include "bin/migrations/m20210712a.hpp"
#include "bin/migrations/m20210712c.hpp"
#include "bin/migrations/m20211105.hpp"
#include "bin/migrations/m20220509.hpp"
#include "bin/migrations/m20230911.hpp"
#include "bin/migrations/m20230914.hpp"

namespace catalogue {

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      m20210126::migration(),
      m20210202::migration(),
      m20210712a::migration(),
      m20210712c::migration(),
      m20211105::migration(),
      m20220509::migration(),
      m20230911::migration(),
      m20230914::migration(),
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
