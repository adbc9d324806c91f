#pragma once
// Version 13: build-hashes and README files are no artifacts.
#include "bin/migrations/grej.hpp"

namespace m20210712b {
const grej::Fixup& fixup();
}
