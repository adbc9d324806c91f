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

// user-add and user-update: hash the typed password, write the row and say
// what the user may now do.
model::Result<> user_mod(UserMod mode, const std::string& datadir, const UserModArgs& args);
// Prints every user on a line of its own: the name, a tab and what it may
// do (unrestricted, restricted with the jobs it may upload to, disabled).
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
