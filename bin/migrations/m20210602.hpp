#pragma once
// 4 -> 5: the main binary named by its artifact's id instead of its path.
#include "bin/migrations/grej.hpp"

namespace m20210602 {
const grej::Migration& migration();
}
