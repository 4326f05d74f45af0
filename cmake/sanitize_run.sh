#!/bin/sh
# Runs one test program of the sanitizer build (CMake's launcher for it, see
# sanitize.cmake). The runtimes write their reports into a fresh folder, and
# any report there, from the program or a process it started, fails the run
# and is shown on standard error.
dir=$(mktemp -d "${TMPDIR:-/tmp}/cellar-sanitize.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
ASAN_OPTIONS="log_path=$dir/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
UBSAN_OPTIONS="log_path=$dir/ubsan:halt_on_error=1:print_stacktrace=1:suppressions=$here/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS UBSAN_OPTIONS
"$@"
status=$?
for report in "$dir"/*; do
  [ -e "$report" ] || continue
  echo "sanitizer report $(basename "$report") from: $*" >&2
  cat "$report" >&2
  status=1
done
exit $status
