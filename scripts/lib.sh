# What the scripts share; sourced, not run. Each script cds to the
# project's root first.

# cmake_configure DIR CMAKE-ARGS...: a build directory, with Ninja when it is there.
cmake_configure() {
  local dir=$1; shift
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
}

# cmake_build DIR [CMAKE-BUILD-ARGS...]: JOBS jobs at once (2 by default).
cmake_build() {
  local dir=$1; shift
  cmake --build "$dir" -j"${JOBS:-2}" "$@"
}
