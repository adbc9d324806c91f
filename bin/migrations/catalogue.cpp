#include "bin/migrations/catalogue.hpp"

#include "bin/migrations/m20210126.hpp"
#include "bin/migrations/m20210202.hpp"

namespace catalogue {

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      m20210126::migration(),
      m20210202::migration(),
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
