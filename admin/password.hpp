#pragma once
// The password prompt of user-add and user-update.
#include <string>

namespace admin {

// Writes "Password: " and reads one line from standard input, without its
// terminator. On a terminal the typed characters are not echoed; echo comes
// back on every path, Ctrl-C included. Throws when input ends first.
std::string read_password();

}  // namespace admin
