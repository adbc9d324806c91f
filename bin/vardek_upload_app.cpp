// vardek-upload: the build worker's side. Runs a build, records it as the
// server's DER record and uploads it. The commands live in upload/.
#include <openssl/rand.h>

#include <cstdio>

#include "upload/commands.hpp"

int main(int argc, char** argv) {
  // Build UUIDs are drawn from OpenSSL's generator.
  if (RAND_status() != 1) {
    std::fputs("vardek-upload: the random generator could not be seeded\n", stderr);
    return 125;
  }
  return upload::run_command_line(argc, argv);
}
