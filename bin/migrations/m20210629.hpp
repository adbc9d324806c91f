#pragma once
// 8 -> 9: job tags, with section, synopsis and description inferred from the latest successful build.
#include "bin/migrations/grej.hpp"

namespace m20210629 {
const grej::Migration& migration();
}
