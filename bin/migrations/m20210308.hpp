#pragma once
// Version 3: removes successful builds whose main binary is none of their
// artifacts, with their artifact and input rows. Their files stay: the
// fixup prints each build's directory on standard output for the operator.
#include "bin/migrations/grej.hpp"

namespace m20210308 {
const grej::Fixup& fixup();
}
