#!/usr/bin/env bash
# Drives a release build with wrk on loopback and prints requests per second.
#   bench/run.sh [build-dir]       (default: build-release, the build that serve runs)
# Settings: CONNECTIONS (128), DURATION (10s), THREADS (half the cores).
# Not a test: CI never runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/release.sh

build=${1:-build-release}
connections=${CONNECTIONS:-128}
duration=${DURATION:-10s}
cores=$(nproc)
threads=${THREADS:-$(( cores > 1 ? cores / 2 : 1 ))}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 2; }
release_build "$build" cellar6310-web >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
PORT=$port "$build/cellar6310-web" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done

run() {  # name path [header]
  local name=$1 path=$2 header=${3:-}
  local args=(-t "$threads" -c "$connections" -d "$duration" --latency)
  [ -n "$header" ] && args+=(-H "$header")
  local size
  size=$(curl -s ${header:+-H "$header"} -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$path")
  local out
  out=$(wrk "${args[@]}" "http://127.0.0.1:$port$path")
  printf '%-28s %8s bytes  %12s req/s  p99 %s\n' "$name" "$size" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")"
}

echo "wrk: $threads threads, $connections keep-alive connections, $duration each, $cores cores"
run "tiny member /favicon.svg" /favicon.svg
run "page /index.html (root)" /
run "map /worldmap.svg" /worldmap.svg
run "range bytes=0-99" /worldmap.svg "Range: bytes=0-99"
run "missing /nope (404)" /nope
