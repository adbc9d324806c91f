#pragma once
// The programs' default data and configuration directories by operating
// system, decided once at start-up from `uname -s`.
#include <expected>
#include <string>

namespace os {

struct Defaults {
  std::string datadir;
  std::string configdir;
};

// "FreeBSD" and "Linux" have defaults; any other name is an error.
std::expected<Defaults, std::string> defaults_for(const std::string& os_name);
// Runs `uname -s` and picks the defaults; the error says why it could not.
std::expected<Defaults, std::string> detect();

}  // namespace os
