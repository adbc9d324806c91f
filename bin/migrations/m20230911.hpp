#pragma once
// 16 -> 17: the index of failed builds follows the definition of failure
// (no main binary) rather than the exit code.
#include "bin/migrations/grej.hpp"

namespace m20230911 {
const grej::Migration& migration();
}
