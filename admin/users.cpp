#include "admin/users.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin/password.hpp"
#include "admin/tool.hpp"
#include "auth/vardek_web_auth.hpp"
#include "db/vardek_db.hpp"
#include "model/error.hpp"
#include "model/names.hpp"
#include "platform/base/quote.hpp"

namespace admin {

namespace {

// What a user may do, as user-list and the confirmations say it.
std::string rights_text(const representation::user_info& user, const std::vector<std::string>& jobs) {
  if (const auto* scrypt = std::get_if<representation::Scrypt>(&user.password_hash); scrypt && scrypt->hash.empty())
    return "disabled";
  if (!user.restricted) return "unrestricted: may upload to every job";
  if (jobs.empty()) return "restricted: may upload to no job yet; vardek-db access-add grants one";
  return fmt::format("restricted: may upload to {}", fmt::join(jobs, ", "));
}

// A name Basic authentication can carry and pages and logs can show: not
// empty, no ":" (which ends the name in the credentials), no control
// character.
model::Result<> check_user_name(const std::string& name) {
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (name.empty()) return model::message("a user name must not be empty");
  if (name.find(':') != std::string::npos)
    return model::message(fmt::format("user name {} refused: Basic authentication cannot carry a \":\" in it",
                                      base::quoted(name)));
  if (std::any_of(name.begin(), name.end(), control))
    return model::message(fmt::format("user name {} refused: it holds a control character", base::quoted(name)));
  return {};
}

}  // namespace

model::Result<> user_mod(UserMod mode, const std::string& datadir, const UserModArgs& args) {
  vardek_web_auth::scrypt_params params(args.scrypt_n, args.scrypt_r, args.scrypt_p);
  auto conn = VK_TRY(connect(datadir, false));
  if (mode == UserMod::Add) VK_TRY(check_user_name(args.username));
  const std::string password = VK_TRY(read_password());
  // An empty password is one anybody can guess.
  if (password.empty()) return model::message("an empty password is refused; nothing was written");
  auto user = vardek_web_auth::hash(params, args.username, password, !args.unrestricted);
  if (!user) return model::message(user.error());
  const auto& request = mode == UserMod::Add ? vardek_db::user::add : vardek_db::user::update_user;
  VK_TRY(conn->exec(request, *user));
  // An update of no user changes nothing and is no error: say so.
  auto stored = VK_TRY(conn->find_opt(vardek_db::user::get_user, args.username));
  if (!stored) {
    std::fputs(fmt::format("No user {}: nothing changed.\n", base::quoted(args.username)).c_str(), stdout);
    return {};
  }
  const auto& [id, info] = *stored;
  auto jobs = VK_TRY(conn->collect(vardek_db::access_list::get_job_names_by_user, id));
  std::fputs(fmt::format("User {} {} ({}).\n", base::quoted(args.username),
                         mode == UserMod::Add ? "added" : "updated", rights_text(info, jobs))
                 .c_str(),
             stdout);
  return {};
}

model::Result<> user_list(const std::string& datadir) {
  auto conn = VK_TRY(connect(datadir, false));
  auto users = VK_TRY(conn->collect(vardek_db::user::get_all_with_info));
  for (const auto& [id, info] : users) {
    auto jobs = VK_TRY(conn->collect(vardek_db::access_list::get_job_names_by_user, id));
    std::fputs(fmt::format("{}\t{}\n", info.username, rights_text(info, jobs)).c_str(), stdout);
  }
  return {};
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

namespace {

// A right names a job row, and a job's row is made by its first build: a
// right to a job without builds yet makes the row, as that build would, in
// one transaction with the right so that a refused right leaves no job
// behind. Only a new job's name is checked: uploads refuse those names.
model::Result<> grant(sqlite::Connection& c, const std::string& username, const representation::user_info& user,
                      representation::Id<representation::UserTag> user_id, const std::string& job) {
  auto tx = VK_TRY(sqlite::Transaction::begin_immediate(c));
  auto job_id = VK_TRY(c.find_opt(vardek_db::job::get_id_by_name, job));
  const bool made = !job_id;
  if (made) {
    if (!model::is_valid_job_name(job)) return model::message("bad job name " + base::quoted(job));
    VK_TRY(c.exec(vardek_db::job::try_add, job));
    job_id = VK_TRY(c.find_opt(vardek_db::job::get_id_by_name, job));
    if (!job_id) return model::not_found();
  }
  VK_TRY(c.exec(vardek_db::access_list::add, user_id, *job_id));
  VK_TRY(tx.commit());
  std::string text = fmt::format("User {} may upload to job {}", base::quoted(username), base::quoted(job));
  if (made) text += " (a new job: it is listed once its first build is stored)";
  if (!user.restricted) text += "; the user is unrestricted and may upload to every job anyway";
  std::fputs((text + ".\n").c_str(), stdout);
  return {};
}

}  // namespace

model::Result<> access_mod(Access mode, const std::string& datadir, const std::string& username,
                           const std::string& job) {
  auto conn = VK_TRY(connect(datadir, false));
  auto user = VK_TRY(conn->find_opt(vardek_db::user::get_user, username));
  if (!user) return model::message("unknown user");
  const auto& [user_id, info] = *user;
  if (mode == Access::Add) return grant(*conn, username, info, user_id, job);
  auto job_id = VK_TRY(conn->find_opt(vardek_db::job::get_id_by_name, job));
  if (!job_id) return model::message("job not found");
  return conn->exec(vardek_db::access_list::remove, user_id, *job_id);
}

}  // namespace admin
