#pragma once
// 1 -> 1: an index on the build's job.
#include "bin/migrations/grej.hpp"

namespace m20210202 {
const grej::Migration& migration();
}
