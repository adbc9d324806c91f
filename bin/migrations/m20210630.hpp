#pragma once
// 9 -> 10: the readme.md job tag from the latest successful build.
#include "bin/migrations/grej.hpp"

namespace m20210630 {
const grej::Migration& migration();
}
