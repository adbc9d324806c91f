#pragma once
// 10 -> 11: the main binary's reference checked at commit (deferred).
#include "bin/migrations/grej.hpp"

namespace m20210701 {
const grej::Migration& migration();
}
