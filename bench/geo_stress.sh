#!/usr/bin/env bash
# /geo soaked with mixed fault modes against the local HTTPS stand-in service:
# the server's open descriptors and RSS before and after each mode, round after
# round, so that a leak shows as growth from round to round and allocator
# retention as a plateau reached in the first round.
#   bench/geo_stress.sh [build-dir]     (default: build-release, the build that serve runs)
# Settings: LOOKUPS (100000 in all), ROUNDS (5), PARALLEL (1000 lookups at once),
# SERVER_WRAPPER (a command to run the server under, such as "heaptrack -o /tmp/geo").
# Not a test: CI never runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/release.sh

build=${1:-build-release}
lookups=${LOOKUPS:-100000}
rounds=${ROUNDS:-5}
parallel=${PARALLEL:-1000}
read -r -a wrapper <<<"${SERVER_WRAPPER:-}"

# One round: the share of each mode and the stand-in's choice for it. The
# stalled lookups end at the client's head bound (10 s), so they are few.
#   mode         weight  addresses (an equal share each, one after the other)
modes=(
  "normal       40  short long"
  "redirecting  30  redirects-3 redirects-10"
  "resetting    20  reset reset-early"
  "stalled      10  stall"
)

command -v curl >/dev/null || { echo "curl is missing (Debian package curl)" >&2; exit 2; }
# The stand-in service is built with the tests.
release_build "$build" --tests cellar6310-web geo_stand_in_server >/dev/null

# Each stalled lookup holds a visitor connection and a service connection.
ulimit -n "$(ulimit -Hn)"

coproc service { "$build/geo_stand_in_server"; }
# It listens where a host name leads (found by the stand-in, as the tests find it),
# and the server reaches it by that name, as production reaches the real service.
read -r service_port cert service_host <&"${service[0]}" || { echo "the stand-in service did not start" >&2; exit 1; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
GEO_API_BASE="https://$service_host:$service_port" SSL_CERT_FILE="$cert" PORT=$port \
  ${wrapper[@]+"${wrapper[@]}"} "$build/cellar6310-web" 2>/dev/null &
launched=$!
server=$launched
trap 'kill "$server" "$launched" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done
# Under a wrapper that starts the server as its child, measure (and end) the child.
server=$(pgrep -n -P "$launched" -x cellar6310-web || echo "$launched")

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
fds() { find "/proc/$server/fd" -mindepth 1 -maxdepth 1 | wc -l; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }

# count address: `count` lookups for one address, `parallel` at once, spread over
# curl processes (curl runs at most 300 transfers at once); prints the statuses.
lookup() {
  local count=$1 address=$2 procs=$(( (parallel + 249) / 250 ))
  (( procs > count )) && procs=$count
  local each=$(( count / procs )) extra=$(( count % procs ))
  for (( p = 0; p < procs; p++ )); do
    local n=$(( each + (p < extra ? 1 : 0) ))
    (( n > 0 )) || continue
    curl -s --no-progress-meter -Z --parallel-immediate --parallel-max $(( (parallel + procs - 1) / procs )) \
      -H "X-Forwarded-For: $address" -o /dev/null -w '%{http_code}\n' \
      "http://127.0.0.1:$port/geo?n=[1-$n]" 2>/dev/null || true &
  done
  wait
}

per_round=$(( lookups / rounds ))
total_weight=0
for m in "${modes[@]}"; do read -r _ w _ <<<"$m"; total_weight=$(( total_weight + w )); done

echo "server pid $server: $(fds) descriptors, RSS $(mb "$(rss_kb)") MB at start"
echo "$rounds rounds of $per_round lookups, $parallel at once, $(nproc) cores"
first_round_rss=
for (( round = 1; round <= rounds; round++ )); do
  for m in "${modes[@]}"; do
    read -r name weight addresses <<<"$m"
    read -r -a choices <<<"$addresses"
    count=$(( per_round * weight / total_weight ))
    fd_before=$(fds) rss_before=$(rss_kb)
    statuses=$(
      for (( i = 0; i < ${#choices[@]}; i++ )); do
        share=$(( count / ${#choices[@]} + (i < count % ${#choices[@]} ? 1 : 0) ))
        lookup "$share" "${choices[i]}"
      done | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}'
    )
    printf 'round %d %-12s %6d lookups  descriptors %5d -> %5d  RSS %6s -> %6s MB  (%s)\n' \
      "$round" "$name" "$count" "$fd_before" "$(fds)" "$(mb "$rss_before")" "$(mb "$(rss_kb)")" "$statuses"
  done
  [ -z "$first_round_rss" ] && first_round_rss=$(rss_kb)
done
sleep 1
last=$(rss_kb)
echo "after all rounds: $(fds) descriptors, RSS $(mb "$last") MB"
awk -v first="$first_round_rss" -v last="$last" -v n=$(( per_round * (rounds - 1) )) 'BEGIN {
  printf "RSS after the last round / after the first: %.3f; change over the %d lookups after the first round: %+.1f MB (%+.2f KB per 1000 lookups)\n",
    last / first, n, (last - first) / 1024, n ? (last - first) * 1000 / n : 0 }'
