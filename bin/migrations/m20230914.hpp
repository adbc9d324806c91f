#pragma once
// 17 -> 18: artifacts stored once per digest in the content-addressed store
// (_artifacts/<hh>/<sha256 hex>) instead of under each build's directory.
#include "bin/migrations/grej.hpp"

namespace m20230914 {
const grej::Migration& migration();
}
