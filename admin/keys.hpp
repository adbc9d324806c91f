#pragma once
// vardek-db's commands for the keys of signed build statements
// (model/statement.hpp): the server's key pair, and the public keys each
// user's builders sign with. Private keys are never printed.
#include <string>

#include "model/error.hpp"

namespace admin {

// key-generate: a new key pair in configdir; an existing signing key is
// replaced only with `force` (its public key stays published).
model::Result<> key_generate(const std::string& configdir, bool force);
// key-list: "KEYID\tALGORITHM\tSINCE" for each published key, oldest first,
// the one that signs marked "\tsigning".
model::Result<> key_list(const std::string& configdir);
// user-key-add: registers the PEM public key of FILE for an existing user.
model::Result<> user_key_add(const std::string& datadir, const std::string& configdir, const std::string& username,
                             const std::string& file);
// user-key-list: the user's key ids, a line each.
model::Result<> user_key_list(const std::string& configdir, const std::string& username);
model::Result<> user_key_remove(const std::string& configdir, const std::string& username, const std::string& keyid);
// user-remove: the user (user_remove), then every key registered for it.
model::Result<> user_remove_with_keys(const std::string& datadir, const std::string& configdir,
                                      const std::string& username);

}  // namespace admin
