#pragma once
// 2 -> 3: the size of every artifact and input file.
#include "bin/migrations/grej.hpp"

namespace m20210218 {
const grej::Migration& migration();
}
