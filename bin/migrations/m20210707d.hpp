#pragma once
// Version 12: artifact paths lose a leading "./".
#include "bin/migrations/grej.hpp"

namespace m20210707d {
const grej::Fixup& fixup();
}
