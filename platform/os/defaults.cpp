/*
 * Maps an operating-system name to default data and configuration directories, taking the name
 * from `uname -s`.
 */
#include "platform/os/defaults.hpp"

#include "platform/process/process.hpp"

namespace os {

std::expected<Defaults, std::string> defaults_for(const std::string& os) {
  if (os == "FreeBSD") return Defaults{"/var/db/vardek-web", "/usr/local/etc/vardek-web"};
  if (os == "Linux") return Defaults{"/var/lib/vardek-web", "/etc/vardek-web"};
  return std::unexpected("OS " + os + " not supported");
}

std::expected<Defaults, std::string> detect() {
  // read_output trims surrounding whitespace, so the name compares without its line feed.
  auto name = process::read_output({"uname", "-s"});
  if (!name) return std::unexpected(name.error());
  return defaults_for(*name);
}

}  // namespace os
