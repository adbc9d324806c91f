/*
 * Looks up an uploader by name, giving the id and info or none for an unknown name, and decides
 * whether that user may upload for a job.
 */
#include "model/users.hpp"

#include "db/vardek_db.hpp"

namespace model {


Result<std::optional<std::pair<Id<UserTag>, representation::user_info>>> user(std::string_view name, sqlite::Connection& db) {
  auto found = VK_TRY(db.find_opt(vardek_db::user::get_user, std::string(name)));
  if (!found) return std::nullopt;
  auto& [id, info] = *found;
  return std::pair{id, std::move(info)};
}

Result<bool> authorized(Id<UserTag> user_id, const representation::user_info& info, std::string_view job_name,
                        sqlite::Connection& db) {
  if (!info.restricted) return true;
  auto job = VK_TRY(db.find_opt(vardek_db::job::get_id_by_name, std::string(job_name)));
  // A job not created yet has no access list, so a restricted user is refused for it.
  if (!job) return false;
  auto row = VK_TRY(db.find_opt(vardek_db::access_list::get_opt, user_id, *job));
  return row.has_value();
}

}  // namespace model
