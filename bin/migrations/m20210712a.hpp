#pragma once
// 12 -> 13: the execution result as one code (exit code, signal × 256,
// stop signal × 65536, 65536 with a message for an aborted run) instead of
// a kind and a code; the indexes of failed builds, inputs, main binaries and
// artifact digests.
#include "bin/migrations/grej.hpp"

namespace m20210712a {
const grej::Migration& migration();
}
