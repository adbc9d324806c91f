# What the scripts share; sourced, not run. Each script cds to the
# project's root first.

# cmake_configure DIR CMAKE-ARGS...: a build directory, with Ninja when it is there.
cmake_configure() {
  local dir=$1; shift
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  # VARDEK_CCACHE=1 shares compiled objects between checkouts beside this one
  # (git worktrees): paths under their common parent hash alike.
  local launcher=()
  if [ "${VARDEK_CCACHE:-0}" = 1 ] && command -v ccache >/dev/null; then
    local cc="env;CCACHE_BASEDIR=$(dirname "$PWD");CCACHE_NOHASHDIR=1;ccache"
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$cc" -DCMAKE_C_COMPILER_LAUNCHER="$cc")
  fi
  cmake -S . -B "$dir" "${generator[@]}" "${launcher[@]}" "$@" >/dev/null
}

# cmake_build DIR [CMAKE-BUILD-ARGS...]: JOBS jobs at once (2 by default).
cmake_build() {
  local dir=$1; shift
  cmake --build "$dir" -j"${JOBS:-2}" "$@"
}
