#!/usr/bin/env bash
# The whole site as visitors get it, on this machine: the release build of the server
# (build-release/, built first when it is missing) behind Caddy with deploy/Caddyfile
# (clean paths, compression, caching headers), at http://127.0.0.1:8080/. Plain HTTP on
# loopback, so there is no certificate to accept. Ctrl-C stops both.
#   bash deploy/try.sh          FRONT_PORT (8080) and PORT (8099, the server's) change the
#                               ports; CELLAR_BIN runs another binary than build-release/'s
set -euo pipefail
cd "$(dirname "$0")/.."

front_port=${FRONT_PORT:-8080}
port=${PORT:-8099}
bin=${CELLAR_BIN:-build-release/cellar6310-web}

if [ ! -x "$bin" ]; then
  if [ -n "${CELLAR_BIN:-}" ]; then
    echo "try.sh: CELLAR_BIN=$bin is not an executable" >&2
    exit 1
  fi
  echo "try.sh: $bin is not built yet: building it (bash scripts/run.sh build)" >&2
  bash scripts/run.sh build
fi
if ! command -v caddy >/dev/null; then
  echo "apt: installing caddy from the Debian mirror (a minute or so)" >&2
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends caddy
fi
for p in "$port" "$front_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "try.sh: port $p is taken (is bash scripts/run.sh serve still running?); set PORT or FRONT_PORT" >&2
    exit 1
  fi
done

# The Caddyfile as deployed, with a loopback address for the site's name, one instance on
# the server's port instead of two, and no admin endpoint (a system Caddy may hold its port).
work=build-release/try
mkdir -p "$work"
{
  printf '{\n\tadmin off\n}\n\n'
  sed -e "s|^cellar6310\.dev {|http://127.0.0.1:$front_port {|" -e "s|127\.0\.0\.1:8099|127.0.0.1:$port|" \
    -e '/^[[:space:]]*to 127\.0\.0\.1:8100$/d' deploy/Caddyfile
} >"$work/Caddyfile"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
trap 'exit 0' INT TERM
PORT=$port "$bin" &
pids+=($!)
XDG_DATA_HOME="$PWD/$work" XDG_CONFIG_HOME="$PWD/$work" \
  caddy run --adapter caddyfile --config "$work/Caddyfile" >"$work/caddy.log" 2>&1 &
pids+=($!)

for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$front_port") 2>/dev/null && break
  kill -0 "${pids[@]}" 2>/dev/null || break
  sleep 0.05
done
if ! (exec 3<>"/dev/tcp/127.0.0.1/$front_port") 2>/dev/null; then
  echo "try.sh: caddy did not start; its log ($work/caddy.log):" >&2
  tail -n 20 "$work/caddy.log" >&2
  exit 1
fi
echo "open http://127.0.0.1:$front_port/ (Ctrl-C stops it; Caddy's log: $work/caddy.log)"
echo "/signup answers 502 here: the sign-up application it leads to is not part of this site"
wait -n
