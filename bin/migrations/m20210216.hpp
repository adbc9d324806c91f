#pragma once
// 1 -> 2: scrypt password hashes; every account is dropped.
#include "bin/migrations/grej.hpp"

namespace m20210216 {
const grej::Migration& migration();
}
