#!/usr/bin/env bash
# CPU per /geo lookup: the server's utime+stime over one wrk run, divided by
# the lookups answered, for two or more binaries taken in turns (A B A B ...)
# against one local nginx HTTPS service, so that they meet the same machine.
#   bench/geo_cpu.sh BINARY...
# Settings: ROUNDS (2), DURATION (6), CONNS (64), SERVER_CPUS, SERVICE_CPUS and LOAD_CPUS (the
# first, the second, and the third and fourth CPU of the caller's mask), SERVICE_H2 (1: the
# service offers HTTP/2 too), PORT_BASE (19180),
# STRACE (1: also count the server's system calls per lookup, over a shorter run), MALLOCS (1: also
# count its malloc calls per lookup, through a uprobe: perf probe -x "$(ldconfig -p | awk '/libc.so.6 /
# {print $NF; exit}')" malloc). Needs nginx, wrk, openssl, curl, taskset (strace, perf for the counts).
# Not a test: CI never runs it.
set -uo pipefail
(( $# )) || { echo "usage: geo_cpu.sh BINARY..." >&2; exit 2; }
ROUNDS=${ROUNDS:-2}; DURATION=${DURATION:-6}; CONNS=${CONNS:-64}
source "$(dirname "$0")/cpus.sh"
SERVER_CPUS=${SERVER_CPUS:-$(cpus_at 0 1)}; SERVICE_CPUS=${SERVICE_CPUS:-$(cpus_at 1 1)}; LOAD_CPUS=${LOAD_CPUS:-$(cpus_at 2 2)}
base=${PORT_BASE:-19180}; sport=$base; cport=$((base + 1))
ticks=$(getconf CLK_TCK)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d); pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
# The service is reached by a host name, as production reaches the real one: a name the
# system resolver maps to a single address in 127.0.0.0/8 (from /etc/hosts, or the
# machine's own name: 127.0.1.1 on a stock Debian host); localhost is left out, as curl
# answers it itself. Prints "NAME ADDRESS".
loopback_host() {
  local name addresses
  for name in $(awk '{ sub(/#.*/, "") } $1 ~ /^127\./ { for (i = 2; i <= NF; i++) print $i }' /etc/hosts) "$(hostname)"; do
    [[ -z $name || $name == localhost || $name == *.localhost || $name == *:* ]] && continue
    addresses=$(getent ahosts "$name" | awk '{ print $1 }' | sort -u)
    if [[ $addresses =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then echo "$name $addresses"; return 0; fi
  done
  echo "geo_cpu: no host name resolves to a single address in 127.0.0.0/8 (localhost aside);" \
    "add a line such as \"127.0.0.1 geo-stand-in.test\" to /etc/hosts" >&2
  return 1
}
read -r service_host service_address < <(loopback_host) || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$service_host" \
  -addext "subjectAltName=DNS:$service_host,IP:$service_address" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/service.conf" <<CONF
daemon off; worker_processes 1; pid $work/service.pid; error_log $work/service.err error;
events { worker_connections 20000; }
http { access_log off; keepalive_requests 1000000;
  server { listen $service_address:$sport ssl$( [[ ${SERVICE_H2:-0} == 1 ]] && echo ' http2'); ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
    location / { default_type application/json;
      return 200 '{"ip":"203.0.113.7","city":"Zurich","region":"Zurich","country":"CH","latitude":47.37,"longitude":8.54}'; } } }
CONF
taskset -c "$SERVICE_CPUS" nginx -c "$work/service.conf" -p "$work" 2>/dev/null & pids+=($!)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
threads=$(taskset -c "$LOAD_CPUS" python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
load() {  # seconds -> total lookups answered
  taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$CONNS" -d"$1s" --timeout 15s -H 'X-Forwarded-For: 203.0.113.7' \
    "http://127.0.0.1:$cport/geo" 2>&1 | awk '/requests in/ {print $1} /Non-2xx/ {print "non-2xx", $NF > "/dev/stderr"}'
}

echo "geo_cpu: service $service_host ($service_address), server cpus $SERVER_CPUS, service cpus $SERVICE_CPUS (HTTP/2 offered: ${SERVICE_H2:-0}), wrk on $LOAD_CPUS, $CONNS conns, ${DURATION}s per run, $(date -Is)"
for round in $(seq "$ROUNDS"); do
  for bin in "$@"; do
    GEO_API_BASE=https://$service_host:$sport SSL_CERT_FILE=$work/cert.pem PORT=$cport taskset -c "$SERVER_CPUS" "$bin" 2>/dev/null &
    server=$!; pids+=($server)
    for _ in $(seq 100); do curl -s -o /dev/null -H 'X-Forwarded-For: 203.0.113.7' "http://127.0.0.1:$cport/geo" && break; sleep 0.05; done
    kill -0 $server 2>/dev/null || { echo "geo_cpu: $bin did not start on port $cport" >&2; exit 1; }
    load 1 >/dev/null  # fills the pool and the allocator
    before=$(cpu_ticks $server)
    n=$(load "$DURATION")
    after=$(cpu_ticks $server)
    awk -v b="$bin" -v r="$round" -v n="$n" -v t=$((after - before)) -v hz="$ticks" -v d="$DURATION" \
      'BEGIN { printf "round %d  %-40s %8d lookups  %7.1f k/s  %6.1f us CPU per lookup\n", r, b, n, n / d / 1000, t / hz * 1e6 / n }'
    if [[ ${STRACE:-0} == 1 ]]; then
      strace -c -f -q -o "$work/strace.txt" -p $server & tracer=$!
      sleep 0.5
      n=$(load 3)
      kill -INT $tracer; wait $tracer 2>/dev/null
      awk -v n="$n" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { printf "  %s %.2f", $NF, $4 / n } END { printf "  (per lookup, %d lookups)\n", n }' "$work/strace.txt"
    fi
    if [[ ${MALLOCS:-0} == 1 ]]; then
      perf stat -x, -e probe_libc:malloc -p $server -o "$work/perf.txt" & counter=$!
      sleep 0.5
      n=$(load 3)
      kill -INT $counter; wait $counter 2>/dev/null
      awk -F, -v n="$n" '$3 ~ /malloc/ { printf "  malloc %.1f per lookup (%d lookups)\n", $1 / n, n }' "$work/perf.txt"
    fi
    kill $server; wait $server 2>/dev/null || true  # ended by our signal: no failure
  done
done
