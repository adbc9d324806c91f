#pragma once
// 13 -> 14: each build's console and script move from the database into
// files beside its output, <job>/<uuid>/console.txt and script.txt; the
// database keeps their paths.
#include "bin/migrations/grej.hpp"

namespace m20210712c {
const grej::Migration& migration();
}
