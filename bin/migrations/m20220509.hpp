#pragma once
// 15 -> 16: build UUIDs stored as their 36-character lower-case text
// instead of 16 raw bytes.
#include "bin/migrations/grej.hpp"

namespace m20220509 {
const grej::Migration& migration();
}
