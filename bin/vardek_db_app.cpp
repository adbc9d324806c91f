// vardek-db: the administrator's tool for the database file and the data
// directory. The commands live in admin/; this finds the system's defaults.
#include <openssl/rand.h>

#include <iostream>

#include "admin/commands.hpp"
#include "platform/os/defaults.hpp"

int main(int argc, char** argv) {
  auto defaults = os::detect();
  if (!defaults) {
    std::cerr << "vardek-db: " << defaults.error() << "\n";
    return 1;
  }
  // Salts are drawn from OpenSSL's generator, seeded from the system's entropy.
  if (RAND_status() != 1) {
    std::cerr << "vardek-db: the random generator could not be seeded\n";
    return 1;
  }
  return admin::run_command_line(argc, argv, {defaults->datadir, defaults->configdir});
}
