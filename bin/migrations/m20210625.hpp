#pragma once
// 7 -> 8: the table of input files goes.
#include "bin/migrations/grej.hpp"

namespace m20210625 {
const grej::Migration& migration();
}
