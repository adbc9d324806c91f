#pragma once
// Who may upload: the users and their access lists.
#include <optional>
#include <string_view>
#include <utility>

#include "db/representation.hpp"
#include "model/error.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace model {

using representation::Id;
using representation::UserTag;

Result<std::optional<std::pair<Id<UserTag>, representation::user_info>>> user(std::string_view name,
                                                                              sqlite::Connection& db);
// An unrestricted user may upload for any job, even a new one; a restricted
// one only for an existing job on its access list.
Result<bool> authorized(Id<UserTag> user_id, const representation::user_info& info, std::string_view job_name,
                        sqlite::Connection& db);

}  // namespace model
