#pragma once
// Version 14: builds that stored the console's path as their script's and
// the other way round get them back in place.
#include "bin/migrations/grej.hpp"

namespace m20210910 {
const grej::Fixup& fixup();
}
