#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang) and runs each over its seeds in
# fuzz/corpus/<target>, which stay as committed: what a run adds goes to
# build-fuzz/corpus/<target>, findings to build-fuzz/findings/, each target's
# log to build-fuzz/logs/. Exits non-zero when any target finds something.
#
#   fuzz/run.sh [-t SECONDS | -n RUNS] [-j JOBS] [TARGET...]
#
#   -t SECONDS  how long each target runs (default 5)
#   -n RUNS     run each target for this many executions instead
#   -j JOBS     targets run at the same time (default: the cores, at most 6)
#   TARGET      some of: request_head chunked_body path_route byte_ranges
#               preconditions visitor_address connection (default: all)
#
# A finding replays with: build-fuzz/fuzz_<target> build-fuzz/findings/<file>
set -euo pipefail
cd "$(dirname "$0")/.."

all=(request_head chunked_body path_route byte_ranges preconditions visitor_address connection)
seconds=5
runs=
cores=$(nproc)
jobs=$((cores < 6 ? cores : 6))
while getopts "t:n:j:h" opt; do
  case "$opt" in
  t) seconds=$OPTARG ;;
  n) runs=$OPTARG ;;
  j) jobs=$OPTARG ;;
  *) sed -n '2,16s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

build=build-fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" >/dev/null
mkdir -p "$build/logs" "$build/findings"

# The chunked walk feeds every input once per split point: keep it short. A
# connection needs room for a head longer than one small read.
max_len() { case "$1" in chunked_body) echo 1024 ;; connection) echo 16384 ;; *) echo 4096 ;; esac; }

run_one() {
  local t=$1 limit
  if [ -n "$runs" ]; then limit=-runs=$runs; else limit=-max_total_time=$seconds; fi
  mkdir -p "$build/corpus/$t"
  "$build/fuzz_$t" "$limit" -max_len="$(max_len "$t")" -use_value_profile=1 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
}

status=0
declare -A pid_of
for t in "${targets[@]}"; do
  [ -f "fuzz/$t.cpp" ] || { echo "no such target: $t" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
  pid_of[$t]=$!
done

printf '%-16s %12s %8s %10s  %s\n' target executions seconds corpus result
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  result=ok
  if ! wait "${pid_of[$t]}"; then
    status=1
    if grep -q 'run interrupted' "$log"; then
      result=interrupted
    else
      result="FOUND: $(grep -m1 -oE 'Test unit written to .*' "$log" || echo "see $log")"
    fi
  fi
  executions=$(grep -oE 'number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
  took=$(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "$log" | grep -oE '[0-9]+ second' | grep -oE '[0-9]+' || echo '?')
  corpus=$(find "$build/corpus/$t" -type f | wc -l)
  printf '%-16s %12s %8s %10s  %s\n' "$t" "$executions" "$took" "$corpus" "$result"
  if [[ "$result" == FOUND* ]]; then grep -E 'check failed|ERROR:|runtime error|SUMMARY' "$log" | head -5 | sed 's/^/    /' || true; fi
done
exit $status
