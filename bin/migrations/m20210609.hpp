#pragma once
// 6 -> 7: every build's uploader; older builds belong to the account nologin.
#include "bin/migrations/grej.hpp"

namespace m20210609 {
const grej::Migration& migration();
}
