#!/usr/bin/env bash
# What one answer costs the load generator: wrk alone on LOAD_CPU against each
# server alone on SERVER_CPU, with perf counting wrk's system calls and the
# packets its core sends and receives per answer, then sampling where that
# core's time goes. For the one-core shape, where wrk and not the server is
# the limit.
#   bench/client_cost.sh BINARY
# Compares h2o, nginx (both through ../shared/bench/peers/) and BINARY, all serving static/.
# Settings: URL_PATH (/worldmap.svg), ROUNDS (2), DURATION (5), CONNS (128), SERVER_CPU (0),
# LOAD_CPU (1), PORT_BASE (19800), OUT (a new temporary folder; it is kept, with perf's files).
# Needs wrk, perf, nginx, h2o, taskset. Not a test: CI never runs it.
set -uo pipefail
(( $# == 1 )) || { echo "usage: client_cost.sh BINARY" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd); peers=$(cd "$here/../../shared/bench/peers" && pwd)
URL_PATH=${URL_PATH:-/worldmap.svg}; ROUNDS=${ROUNDS:-2}; DURATION=${DURATION:-5}; CONNS=${CONNS:-128}
SERVER_CPU=${SERVER_CPU:-0}; LOAD_CPU=${LOAD_CPU:-1}; base=${PORT_BASE:-19800}
OUT=${OUT:-$(mktemp -d)}; mkdir -p "$OUT"
names=(h2o nginx cpp); cmds=("$peers/h2o.sh" "$peers/nginx.sh" "$1"); groups=()
trap 'for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null; done' EXIT
for i in "${!names[@]}"; do
  PORT=$((base + i)) SITE="$here/../static" setsid taskset -c "$SERVER_CPU" "${cmds[$i]}" \
    >"$OUT/${names[$i]}.log" 2>&1 &
  groups+=($!)
done
sleep 2
events=raw_syscalls:sys_enter,syscalls:sys_enter_read,syscalls:sys_enter_ioctl,syscalls:sys_enter_write
events+=,net:net_dev_xmit,tcp:tcp_probe
# load SECONDS PORT [WRAPPER...]: one wrk run, under WRAPPER if given.
load() {
  local seconds=$1 port=$2; shift 2
  "$@" taskset -c "$LOAD_CPU" wrk -t1 -c"$CONNS" -d"$seconds" "http://127.0.0.1:$port$URL_PATH"
}
rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
echo "wrk on CPU $LOAD_CPU, one server at a time on CPU $SERVER_CPU, $URL_PATH, $CONNS conns; out: $OUT"
for ((r = 1; r <= ROUNDS; r++)); do
  for i in "${!names[@]}"; do
    n=${names[$i]}; port=$((base + i))
    load 2 "$port" >/dev/null
    # Counted run: the tracepoints slow wrk alike for every server.
    load "$DURATION" "$port" perf stat -C "$LOAD_CPU" -e "$events" -x, -o "$OUT/$n.$r.stat" -- \
      >"$OUT/$n.$r.counted" 2>&1
    # Sampled run, and a plain rate from it.
    perf record -q -C "$LOAD_CPU" -g -o "$OUT/$n.$r.data" -- sleep $((DURATION - 1)) >/dev/null 2>&1 &
    rec=$!
    load "$DURATION" "$port" >"$OUT/$n.$r.wrk" 2>&1
    wait "$rec"
    counted=$(rate "$OUT/$n.$r.counted")
    printf '%s round %d: %s req/s (%s while counted); per answer:' "$n" "$r" "$(rate "$OUT/$n.$r.wrk")" "$counted"
    awk -F, -v n="$counted" -v d="$DURATION" '$1 ~ /^[0-9]+$/ {sub(/^[a-z_]+:/, "", $3); printf " %s %.2f", $3, $1 / (n * d)}' "$OUT/$n.$r.stat"
    echo
  done
done
echo "top of wrk's core, last round: perf report -i $OUT/NAME.$ROUNDS.data --no-children -g none --sort sym"
