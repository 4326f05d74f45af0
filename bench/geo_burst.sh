#!/usr/bin/env bash
# /geo hit by a burst of visitors at once while the geolocation service is
# dead (nothing listens at its address): the server's RSS before, right after
# the last answer, and five seconds later, when the memory of the burst
# should be back with the system.
#   bench/geo_burst.sh [binary]    (default: build-bench/cellar6310-web, built as Release)
# Settings: LOOKUPS (5000 at once), CPUS (the server's CPUs, default the first four of the
# caller's mask), PORT (19190).
# Not a test: CI never runs it. Needs python3; raises the descriptor limit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/cpus.sh
bin=${1:-}
if [ -z "$bin" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-bench --target cellar6310-web >/dev/null
  bin=build-bench/cellar6310-web
fi
ulimit -n "$(ulimit -Hn)"
LOOKUPS=${LOOKUPS:-5000} CPUS=${CPUS:-$(cpus_at 0 4)} PORT=${PORT:-19190} python3 - "$bin" <<'PY'
import asyncio, os, subprocess, sys, time

binary, lookups, port = sys.argv[1], int(os.environ["LOOKUPS"]), int(os.environ["PORT"])
env = dict(os.environ, PORT=str(port), GEO_API_BASE="https://127.0.0.1:1")  # port 1: refused
server = subprocess.Popen(["taskset", "-c", os.environ["CPUS"], binary], env=env, stderr=subprocess.DEVNULL)

def rss_mb():
    with open(f"/proc/{server.pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) / 1024

async def lookup():
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET /geo HTTP/1.1\r\nHost: bench\r\nX-Forwarded-For: 203.0.113.7\r\nConnection: close\r\n\r\n")
    await writer.drain()
    answer = await reader.read()
    writer.close()
    return answer.split(b" ", 2)[1].decode() if answer else "nothing"

async def main():
    for _ in range(100):
        try:
            await (await asyncio.open_connection("127.0.0.1", port))[1].drain()
            break
        except OSError:
            await asyncio.sleep(0.05)
    await asyncio.sleep(0.5)
    before = rss_mb()
    start = time.monotonic()
    results = await asyncio.gather(*(lookup() for _ in range(lookups)), return_exceptions=True)
    took = time.monotonic() - start
    after = rss_mb()
    await asyncio.sleep(5)
    later = rss_mb()
    counts = {}
    for r in results:
        key = r if isinstance(r, str) else type(r).__name__
        counts[key] = counts.get(key, 0) + 1
    print(f"{lookups} lookups at once against a dead service, server on CPUs {os.environ['CPUS']}: "
          f"answered in {took:.1f} s {counts}; RSS {before:.1f} MB before, {after:.1f} MB after the "
          f"last answer, {later:.1f} MB five seconds later ({later - before:+.1f} MB)")

try:
    asyncio.run(main())
finally:
    server.kill()
PY
