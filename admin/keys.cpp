/*
 * Implements the key commands by handing each one to model::statement and printing what it returns
 * on standard output. Only user_key_add and user_remove_with_keys touch the database; the others
 * work on configdir alone.
 */
#include "admin/keys.hpp"

#include <fmt/format.h>

#include "admin/tool.hpp"
#include "admin/users.hpp"
#include "db/vardek_db.hpp"
#include "model/statement.hpp"
#include "platform/base/quote.hpp"
#include "platform/fs/fs.hpp"

namespace admin {

namespace st = model::statement;

model::Result<> key_generate(const std::string& configdir, bool force) {
  auto key = VK_TRY(st::generate_server_key(configdir, force, base::now()));
  // Only the key id goes to standard output; the private key's path goes to the log.
  VK_TRY(write_to_stdout(key.keyid + "\n"));
  logging::info(log_source(), "Generated key {}: private key in {}, readable by its owner only", key.keyid,
                st::signing_key_path(configdir).string());
  return {};
}

model::Result<> key_list(const std::string& configdir) {
  auto signing = VK_TRY(st::load_signing_key(configdir));
  std::string out;
  for (const st::PublishedKey& k : VK_TRY(st::published_keys(configdir)))
    out += fmt::format("{}\t{}\t{}{}\n", k.keyid, k.algorithm, k.since,
                       signing && signing->public_key().id() == k.keyid ? "\tsigning" : "");
  return write_to_stdout(out);
}

model::Result<> user_key_add(const std::string& datadir, const std::string& configdir, const std::string& username,
                             const std::string& file) {
  auto conn = VK_TRY(connect(datadir, false));
  // The user must exist in the database before the key file is read or registered.
  if (!VK_TRY(conn->find_opt(vardek_db::user::get_user, username)))
    return model::message(fmt::format("no user {}", base::quoted(username)));
  auto pem = files::read_all(file);
  if (!pem) return model::message(pem.error());
  auto keyid = st::add_user_key(configdir, username, *pem);
  // The error from add_user_key is passed on as it is, not wrapped as a message.
  if (!keyid) return std::unexpected(keyid.error());
  return write_to_stdout(*keyid + "\n");
}

model::Result<> user_key_list(const std::string& configdir, const std::string& username) {
  std::string out;
  for (const auto& key : VK_TRY(st::user_keys(configdir, username))) out += key.id() + "\n";
  return write_to_stdout(out);
}

model::Result<> user_key_remove(const std::string& configdir, const std::string& username, const std::string& keyid) {
  return st::remove_user_key(configdir, username, keyid);
}

model::Result<> user_remove_with_keys(const std::string& datadir, const std::string& configdir,
                                      const std::string& username) {
  // Keys are removed only once the user is gone; if user_remove fails, every key stays.
  VK_TRY(user_remove(datadir, username));
  return st::remove_user_keys(configdir, username);
}

}  // namespace admin
