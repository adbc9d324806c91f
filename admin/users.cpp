#include "admin/users.hpp"

#include <cstdio>

#include "admin/password.hpp"
#include "admin/tool.hpp"
#include "auth/vardek_web_auth.hpp"
#include "db/vardek_db.hpp"

namespace admin {

model::Result<> user_mod(UserMod mode, const std::string& datadir, const UserModArgs& args) {
  vardek_web_auth::scrypt_params params(args.scrypt_n, args.scrypt_r, args.scrypt_p);
  auto conn = VK_TRY(connect(datadir, false));
  std::string password = read_password();
  auto user = vardek_web_auth::hash(params, args.username, password, !args.unrestricted);
  if (!user) return model::message(user.error());
  const auto& request = mode == UserMod::Add ? vardek_db::user::add : vardek_db::user::update_user;
  return conn->exec(request, *user);
}

model::Result<> user_list(const std::string& datadir) {
  auto conn = VK_TRY(connect(datadir, false));
  return conn->iter(vardek_db::user::get_all, [](std::string name) -> std::optional<std::string> {
    std::fputs((name + "\n").c_str(), stdout);
    return std::nullopt;
  });
}

model::Result<> user_remove(const std::string& datadir, const std::string& username) {
  auto conn = VK_TRY(connect(datadir, false));
  VK_TRY(conn->exec(vardek_db::access_list::remove_all_by_username, username));
  return conn->exec(vardek_db::user::remove_user, username);
}

model::Result<> user_disable(const std::string& datadir, const std::string& username) {
  auto conn = VK_TRY(connect(datadir, false));
  VK_TRY(conn->exec(vardek_db::access_list::remove_all_by_username, username));
  auto found = VK_TRY(conn->find_opt(vardek_db::user::get_user, username));
  if (!found) return model::message("user not found");
  // No computed hash is ever empty, so no password verifies against this row.
  vardek_web_auth::user_info disabled{std::get<1>(*found).username,
                                      vardek_web_auth::Scrypt{"", "", vardek_web_auth::scrypt_params{}}, true};
  return conn->exec(vardek_db::user::update_user, disabled);
}

model::Result<> access_mod(Access mode, const std::string& datadir, const std::string& username,
                           const std::string& job) {
  auto conn = VK_TRY(connect(datadir, false));
  auto user = VK_TRY(conn->find_opt(vardek_db::user::get_user, username));
  if (!user) return model::message("unknown user");
  auto job_id = VK_TRY(conn->find_opt(vardek_db::job::get_id_by_name, job));
  if (!job_id) return model::message("job not found");
  const auto& request = mode == Access::Add ? vardek_db::access_list::add : vardek_db::access_list::remove;
  return conn->exec(request, std::get<0>(*user), *job_id);
}

}  // namespace admin
