#!/usr/bin/env bash
# Runs every bench script once with tiny settings, so that none of them rots unseen (a
# folder that moved, a setting that changed name, figures that come out as nan). Checks
# that each ends well and prints its figures; never how fast anything is.
#   bench/check.sh [build-dir]     (default: build-release, the build that serve runs)
# Part of the test command (scripts/run.sh test). Needs wrk, nginx, openssl, curl, python3.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/release.sh

build=${1:-build-release}
release_build "$build" --tests cellar6310-web geo_stand_in_server >/dev/null || exit 1
# free_ports N: the first of N consecutive ports free right now, below the range the kernel
# hands out to outgoing connections (which the other scripts running beside make many of).
free_ports() {
  python3 - "$1" <<'PY'
import random, socket, sys
n = int(sys.argv[1])
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(1000):
    base = random.randrange(10000, low - n)
    try:
        held = []
        for p in range(base, base + n):
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            held.append(s)
        print(base)
        break
    except OSError:
        pass
    finally:
        for s in held:
            s.close()
PY
}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# check NAME EXPECTED COMMAND...: runs COMMAND for at most 120 s, in the background beside
# the others (each on ports of its own); it must end with status 0, print a line matching
# EXPECTED, and print no nan or inf. The verdict goes to $out/NAME.verdict.
names=()
check() {
  local name=$1 expected=$2
  shift 2
  names+=("$name")
  (
    start=$SECONDS
    timeout --kill-after=5 120 "$@" >"$out/$name.log" 2>&1
    status=$?
    verdict=ok
    if ((status != 0)); then
      verdict="failed (status $status)"
    elif ! grep -Eq -- "$expected" "$out/$name.log"; then
      verdict="failed (no line matching /$expected/)"
    elif grep -Eqiw -- '-?nan|inf' "$out/$name.log"; then
      verdict="failed (nan or inf in its figures)"
    fi
    printf '%d s  %s\n' $((SECONDS - start)) "$verdict" >"$out/$name.verdict"
  ) &
}

bin=$build/cellar6310-web
check run.sh 'req/s' env DURATION=1s CONNECTIONS=4 THREADS=1 bash bench/run.sh "$build"
check geo.sh 'lookups/s' env DURATION=1s CONNECTIONS=4 THREADS=1 bash bench/geo.sh "$build"
check geo_burst.sh 'lookups at once' env LOOKUPS=50 PORT="$(free_ports 1)" bash bench/geo_burst.sh "$bin"
check geo_cpu.sh 'us CPU per lookup' env ROUNDS=1 DURATION=1 CONNS=4 PORT_BASE="$(free_ports 2)" bash bench/geo_cpu.sh "$bin"
check geo_stress.sh 'after all rounds' env LOOKUPS=40 ROUNDS=1 PARALLEL=10 bash bench/geo_stress.sh "$build"
check stress.sh 'RSS' env BUILD="$build" STRESS_SCALE=0.01 bash bench/stress.sh idle slow unread heads ranges budget parked burst
wait

failed=0
for name in "${names[@]}"; do
  verdict=$(cat "$out/$name.verdict" 2>/dev/null || echo "? s  failed (no verdict)")
  printf 'bench %-14s %s\n' "$name" "$verdict"
  if [[ "$verdict" != *" ok" ]]; then
    failed=1
    tail -20 "$out/$name.log" | sed 's/^/    /'
  fi
done
exit $failed
