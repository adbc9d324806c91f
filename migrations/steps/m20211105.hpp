#pragma once
// 14 -> 15: every build names its platform, which older servers inferred
// from the uploading account. The forward command's --platform-of-user
// ID=PLATFORM (repeatable) extends or overrides the accounts it knows.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "migrations/framework.hpp"

namespace migrations::steps::m20211105 {

const Migration& migration();

using PlatformOfUser = std::map<std::int64_t, std::string>;

// The forward step with these user ids' platforms on top of the built-in
// table (2 freebsd-12, 3 ubuntu-20.04, 6 debian-10, 7 debian-11).
Action migrate_with(PlatformOfUser extra);

// One value of --platform-of-user: "<decimal user id>=<platform>", the
// platform not empty; otherwise a text saying what is wrong.
std::expected<std::pair<std::int64_t, std::string>, std::string> parse_platform_of_user(std::string_view value);

}  // namespace migrations::steps::m20211105
