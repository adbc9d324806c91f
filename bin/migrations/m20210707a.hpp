#pragma once
// Version 12: pellux.deb and pellux.txz are no artifacts of a build.
#include "bin/migrations/grej.hpp"

namespace m20210707a {
const grej::Fixup& fixup();
}
