#!/usr/bin/env bash
# Hostile and heavy loads against a release build, with memory and open
# descriptors before and after each (bench/stress.py), then /geo against a
# stalled, resetting and redirecting stand-in (bench/geo_stress.sh).
#   bench/stress.sh [load ...]     loads: idle slow unread heads ranges budget parked burst geo
# Not a test: CI never runs it. Needs python3; raises the descriptor limit
# to the hard limit for the 10,000 connections.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/release.sh

build=${BUILD:-build-release}
release_build "$build" cellar6310-web >/dev/null
ulimit -n "$(ulimit -Hn)"

loads=("$@")
[ ${#loads[@]} -eq 0 ] && loads=(idle slow unread heads ranges budget parked burst geo)
server_loads=()
for l in "${loads[@]}"; do [ "$l" = geo ] || server_loads+=("$l"); done
[ ${#server_loads[@]} -gt 0 ] && python3 bench/stress.py "$build/cellar6310-web" "${server_loads[@]}"
for l in "${loads[@]}"; do
  if [ "$l" = geo ]; then
    if [ -x bench/geo_stress.sh ]; then bash bench/geo_stress.sh; else echo "geo: bench/geo_stress.sh is missing" >&2; fi
  fi
done
