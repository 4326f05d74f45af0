#!/usr/bin/env bash
# /geo under load against the local HTTPS stand-in service: lookups per second
# and how many TLS connections the service saw (the client's pool at work).
#   bench/geo.sh [build-dir]       (default: build-release, the build that serve runs)
# Settings: CONNECTIONS (64), DURATION (10s), THREADS (half the cores).
# Not a test: CI never runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/release.sh

build=${1:-build-release}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
cores=$(nproc)
threads=${THREADS:-$(( cores > 1 ? cores / 2 : 1 ))}
(( threads > connections )) && threads=$connections

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 2; }
# The stand-in service is built with the tests.
release_build "$build" --tests cellar6310-web geo_stand_in_server >/dev/null

coproc service { "$build/geo_stand_in_server"; }
# It listens where a host name leads (found by the stand-in, as the tests find it),
# and the server reaches it by that name, as production reaches the real service.
read -r service_port cert service_host <&"${service[0]}" || { echo "the stand-in service did not start" >&2; exit 1; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
GEO_API_BASE="https://$service_host:$service_port" SSL_CERT_FILE="$cert" PORT=$port \
  "$build/cellar6310-web" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done

service_counts() {  # prints "<handshakes> <requests>" as the service counts them
  echo >&"${service[1]}"
  local line
  read -r line <&"${service[0]}"
  echo "$line"
}

run() {  # name forwarded-address
  local name=$1 address=$2
  read -r hs_before rq_before < <(service_counts)
  local out
  out=$(wrk -t "$threads" -c "$connections" -d "$duration" --latency -H "X-Forwarded-For: $address" \
    "http://127.0.0.1:$port/geo")
  read -r hs_after rq_after < <(service_counts)
  printf '%-30s %12s lookups/s  p99 %-9s service: %d requests on %d new TLS connections\n' "$name" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    $(( rq_after - rq_before )) $(( hs_after - hs_before ))
  if grep -q "Non-2xx" <<<"$out"; then grep "Non-2xx" <<<"$out"; fi
}

echo "wrk: $threads threads, $connections keep-alive connections, $duration each, $cores cores"
run "short record (exact length)" short
run "long record (chunked)" long
