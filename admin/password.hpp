#pragma once
// The password prompt of user-add and user-update.
#include <string>

#include "model/error.hpp"

namespace admin {

// Writes "Password: " and reads one line from standard input, without its
// terminator. On a terminal the typed characters are not echoed; echo comes
// back on every path, Ctrl-C included. Input that ends before anything was
// read is an error that says so.
model::Result<std::string> read_password();

}  // namespace admin
