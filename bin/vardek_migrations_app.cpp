// vardek-migrations: moves a database from one schema version to the next
// or the previous one, and repairs data older servers stored wrongly. The
// commands live beside this file; this finds the system's defaults.
#include <iostream>

#include "migrations/command_line.hpp"
#include "platform/os/defaults.hpp"

int main(int argc, char** argv) {
  auto defaults = os::detect();
  if (!defaults) {
    std::cerr << "vardek-migrations: " << defaults.error() << "\n";
    return 1;
  }
  return migrations::run_command_line(argc, argv, defaults->datadir);
}
