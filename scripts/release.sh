# Sourced by scripts/run.sh and bench/: build-release/ is the one optimised build, the
# binary that serve runs, that the tests test and that deploy/try.sh and bench/ drive.
#
#   release_build DIR [--tests] TARGET...
#
# DIR is configured only when it has no cache yet (or lacks the tests that --tests asks
# for): a later build keeps the options that change compile flags (CELLAR_WERROR) as the
# first configure left them, so that serving after a test run, or back, compiles nothing.
release_build() {
  local dir=$1 testing=OFF
  shift
  if [ "${1:-}" = --tests ]; then
    testing=ON
    shift
  fi
  if [ ! -f "$dir/CMakeCache.txt" ] || { [ "$testing" = ON ] && ! grep -qx 'BUILD_TESTING:BOOL=ON' "$dir/CMakeCache.txt"; }; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING="$testing" >/dev/null
  fi
  cmake --build "$dir" --target "$@"
}
