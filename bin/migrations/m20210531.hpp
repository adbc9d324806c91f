#pragma once
// 3 -> 4: artifact paths relative to the data directory.
#include "bin/migrations/grej.hpp"

namespace m20210531 {
const grej::Migration& migration();
}
