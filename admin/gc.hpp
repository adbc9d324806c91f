#pragma once
// vardek-db gc: what interrupted uploads and removals leave behind — store
// files that no artifact row holds, build directories without a build row,
// staging directories — listed, and removed with --delete.
#include <cstdint>
#include <string>

#include "model/error.hpp"

namespace admin {

struct GcArgs {
  bool remove = false;            // --delete: act instead of listing
  std::int64_t grace_seconds = 3600;  // younger entries may belong to an upload in progress
};

model::Result<> gc(const std::string& datadir, const GcArgs& args);

}  // namespace admin
