#pragma once
// 0 -> 1: the build's main binary, named by its path among the artifacts.
#include "bin/migrations/grej.hpp"

namespace m20210126 {
const grej::Migration& migration();
}
