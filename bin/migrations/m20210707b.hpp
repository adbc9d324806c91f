#pragma once
// Version 12: builds that stored a Debian package's debug symbols
// (*.deb.debug) in place of the package get it as bin/*.deb.
#include "bin/migrations/grej.hpp"

namespace m20210707b {
const grej::Fixup& fixup();
}
