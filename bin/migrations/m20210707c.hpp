#pragma once
// Version 12: unikernel images (bin/*.hvt, bin/*.xen) that were stored with
// their debug symbols are stripped; the unstripped image stays beside them
// as an artifact *.debug.
#include "bin/migrations/grej.hpp"

namespace m20210707c {
const grej::Fixup& fixup();
}
