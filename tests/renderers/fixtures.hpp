#pragma once
// Inputs for the renderers' tests: a small C program built with `gcc -g` and
// split with `objcopy --only-keep-debug`, an opam switch export with a
// missing dependency, a cycle, a package without definition and a hostile
// synopsis, and the densest switches there are.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/harness.hpp"

namespace renderer_fixtures {

// Three compilation units, two of them in library directories, one in C++;
// one symbol's name is markup (an assembler name may hold any bytes).
inline const char* const program_c = R"(#include <stdio.h>
int table[100] = {1};
static int square(int x) { return x * x; }
int evil(int x) __asm__("\"<b>evil&co</b>\"");
int evil(int x) { return x + 1; }
int sum(int n) { int s = 0; for (int i = 0; i < n; i++) s += square(i) + table[i % 100]; return s; }
int helper(int a);
int area(int w, int h) __asm__("_ZN3geo4areaEii");
int main(int argc, char **argv) { printf("%d\n", sum(argc * 10) + helper(argc) + evil(argc) + area(argc, 2)); return 0; }
)";
inline const char* const helper_c = R"(int helper_values[50];
int helper(int a) { int r = 0; for (int i = 0; i < a; i++) r += helper_values[i % 50] * i; return r; }
)";
inline const char* const shape_cpp = R"(namespace geo {
int area(int w, int h) { return w * h; }
}
)";

// Builds the program in `dir` (as `prog`) and returns the path of its debug
// file `prog.debug`. Sources are compiled by relative names, which become
// the units' names: "prog.c", "lib/util/helper.c" and "lib/geo/shape.cpp".
inline std::string build_debug_file(const std::string& dir) {
  std::filesystem::create_directories(dir + "/lib/util");
  std::filesystem::create_directories(dir + "/lib/geo");
  harness::write_file(dir + "/lib/geo/shape.cpp", shape_cpp);
  harness::write_file(dir + "/prog.c", program_c);
  harness::write_file(dir + "/lib/util/helper.c", helper_c);
  const auto cc = harness::run({"sh", "-c", "cd \"$1\" && g++ -g -O0 -c -o shape.o lib/geo/shape.cpp && "
                                            "gcc -g -O0 -o prog prog.c lib/util/helper.c shape.o && "
                                            "objcopy --only-keep-debug prog prog.debug",
                                "sh", dir});
  if (cc.status != 0) throw std::runtime_error("building the fixture failed: " + cc.err);
  return dir + "/prog.debug";
}

inline const char* const switch_export = R"(opam-version: "2.0"
installed: ["app.1.0" "lib-a.2.1" "lib-b.0.3" "cyc-x.1" "cyc-y.1" "bare.5"]
package "app" {
  opam-version: "2.0"
  version: "1.0"
  synopsis: "<script>alert('x')</script> & friends"
  depends: ["lib-a" "lib-b" {>= "0.1"} "gone" {>= "1"} "cyc-x"]
}
package "lib-a" {
  opam-version: "2.0"
  version: "2.1"
  synopsis: "The first library"
  depends: ["lib-b"]
}
package "lib-b" {
  opam-version: "2.0"
  version: "0.3"
}
package "cyc-x" {
  opam-version: "2.0"
  version: "1"
  depends: ["cyc-y"]
}
package "cyc-y" {
  opam-version: "2.0"
  version: "1"
  depends: ["cyc-x" | "lib-b"]
}
)";

// A switch of `packages` packages "pkg-N.1", each depending on every other
// one (`cyclic`: the whole switch one cycle) or on every earlier one.
inline std::string complete_switch_export(int packages, bool cyclic) {
  std::string installed;
  std::string definitions;
  for (int i = 0; i < packages; ++i) {
    installed += "\"pkg-" + std::to_string(i) + ".1\" ";
    std::string depends;
    for (int j = 0; j < (cyclic ? packages : i); ++j)
      if (j != i) depends += "\"pkg-" + std::to_string(j) + "\" ";
    definitions += "package \"pkg-" + std::to_string(i) + "\" {\n  opam-version: \"2.0\"\n  depends: [" + depends + "]\n}\n";
  }
  return "opam-version: \"2.0\"\ninstalled: [" + installed + "]\n" + definitions;
}

}  // namespace renderer_fixtures
