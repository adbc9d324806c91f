#pragma once
// 5 -> 6: restricted users and the access list.
#include "bin/migrations/grej.hpp"

namespace m20210608 {
const grej::Migration& migration();
}
