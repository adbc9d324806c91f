#pragma once
// vardek-db's user and access-list commands.
#include <cstdint>
#include <optional>
#include <string>

#include "model/error.hpp"

namespace admin {

struct UserModArgs {
  std::optional<std::int64_t> scrypt_n, scrypt_r, scrypt_p;
  std::string username;
  bool unrestricted = false;
};
enum class UserMod { Add, Update };

// user-add and user-update: hash the typed password and write the row.
model::Result<> user_mod(UserMod mode, const std::string& datadir, const UserModArgs& args);
// Prints every user name on a line of its own.
model::Result<> user_list(const std::string& datadir);
// Removes the user's access-list entries, then the user.
model::Result<> user_remove(const std::string& datadir, const std::string& username);
// Removes the user's access-list entries and makes the row one that no
// password verifies against.
model::Result<> user_disable(const std::string& datadir, const std::string& username);
enum class Access { Add, Remove };
model::Result<> access_mod(Access mode, const std::string& datadir, const std::string& username,
                           const std::string& job);

}  // namespace admin
