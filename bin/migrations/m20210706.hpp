#pragma once
// 11 -> 12: the input id of every build, from the digests of its three input artifacts.
#include "bin/migrations/grej.hpp"

namespace m20210706 {
const grej::Migration& migration();
}
