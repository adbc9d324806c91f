#pragma once
// 3 -> 3: the build index on job and start time replaces job_build_idx.
#include "bin/migrations/grej.hpp"

namespace m20210427 {
const grej::Migration& migration();
}
