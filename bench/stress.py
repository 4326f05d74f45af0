#!/usr/bin/env python3
"""Hostile and heavy loads against the real binary, with its memory and
descriptors before and after each. Prints one line of figures per load.

usage: stress.py BINARY [load ...]
loads: idle slow unread heads ranges budget parked burst (default: all)
Not a test: it measures. STRESS_SCALE (default 1) scales every count, so that
bench/check.sh can run each load once in a few seconds.
"""
import os, random, selectors, socket, struct, subprocess, sys, time

SCALE = float(os.environ.get("STRESS_SCALE", "1"))


def n(count):
    """A count of the full run, scaled."""
    return max(1, round(count * SCALE))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Server:
    def __init__(self, binary, env=None):
        self.port = free_port()
        e = dict(os.environ, PORT=str(self.port))
        e.update(env or {})
        self.proc = subprocess.Popen([binary], env=e, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                break
            except OSError:
                time.sleep(0.02)
        self.get("/")  # warm

    def get(self, path, extra=b""):
        """One request on a fresh connection; (status, body length, seconds)."""
        t0 = time.monotonic()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: s\r\nConnection: close\r\n" + extra + b"\r\n")
        data = b""
        while True:
            d = s.recv(1 << 16)
            if not d:
                break
            data += d
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), len(body), time.monotonic() - t0

    def figures(self):
        return rss_kb(self.proc.pid), descriptors(self.proc.pid)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def report(name, before, after, extra):
    print(f"{name:8s} RSS {before[0]:>7} -> {after[0]:>7} KB, descriptors {before[1]:>5} -> {after[1]:>5}; {extra}",
          flush=True)


def idle(binary):
    """10,000 idle keep-alive connections, one answered request each; then all closed."""
    srv = Server(binary)
    before = srv.figures()
    conns = []
    count = n(10000)
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(b"GET /favicon.svg HTTP/1.1\r\nHost: s\r\n\r\n")
        conns.append(s)
    for s in conns:
        got = b""
        while b"</svg>" not in got:
            got += s.recv(4096)
    time.sleep(1)
    held = srv.figures()
    for s in conns:
        s.close()
    time.sleep(1)
    after = srv.figures()
    report("idle", before, after,
           f"{(held[0] - before[0]) / count:.2f} KB per idle connection, RSS {held[0]} KB while held")
    srv.stop()


def slow(binary):
    """2,000 senders at one byte a second for 20 s, while others are served."""
    srv = Server(binary)
    before = srv.figures()
    request = b"GET /favicon.svg HTTP/1.1\r\nHost: s\r\n\r\n"
    conns = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(n(2000))]
    worst = 0.0
    for second in range(n(20)):
        t0 = time.monotonic()
        for s in conns:
            s.send(request[second:second + 1])
        status, _, took = srv.get("/favicon.svg")
        assert status == 200
        worst = max(worst, took)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
    after = srv.figures()
    for s in conns:
        s.close()
    report("slow", before, after, f"{len(conns)} heads unfinished after {n(20)} s; slowest other request {worst * 1000:.1f} ms")
    srv.stop()


def unread(binary):
    """200 connections that ask for the 133 KB map eight times and never read."""
    srv = Server(binary)
    before = srv.figures()
    conns = []
    for _ in range(n(200)):
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(b"GET /worldmap.svg HTTP/1.1\r\nHost: s\r\n\r\n" * 8)
        conns.append(s)
    time.sleep(2)
    held = srv.figures()
    status, length, took = srv.get("/worldmap.svg")
    for s in conns:
        s.close()
    time.sleep(1)
    after = srv.figures()
    report("unread", before, after,
           f"RSS {held[0]} KB while held; another visitor got {status} with {length} bytes in {took * 1000:.1f} ms")
    srv.stop()


def heads(binary):
    """1,000 connections each sending an unfinished head of 1 MiB, as fast as taken."""
    srv = Server(binary)
    before = srv.figures()
    head = b"GET / HTTP/1.1\r\nHost: s\r\nX-Pad: " + b"p" * (1 << 20)
    sel = selectors.DefaultSelector()
    sent = {}
    for _ in range(n(1000)):
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_WRITE)
        sent[s] = 0
    deadline = time.monotonic() + 20
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                sent[s] += s.send(head[sent[s]:sent[s] + (1 << 16)])
            except BlockingIOError:
                continue
            if sent[s] == len(head):
                sel.unregister(s)
    held = srv.figures()
    with open("/proc/net/sockstat") as f:
        tcp_pages = next(int(l.split()[-1]) for l in f if l.startswith("TCP:"))
    status, _, took = srv.get("/favicon.svg")
    done = sum(1 for v in sent.values() if v == len(head))
    for s in sent:
        s.close()
    time.sleep(1)
    after = srv.figures()
    report("heads", before, after,
           f"RSS {held[0]} KB while held; {done} of {len(sent)} heads taken whole in 20 s; "
           f"another visitor got {status} in {took * 1000:.1f} ms (the kernel held {tcp_pages * 4 // 1024} MiB "
           f"in TCP buffers, which delays new connections once past its own limit)")
    srv.stop()


def send_unfinished(port, count, size):
    """`count` connections, each sent `size` bytes of a head that never ends, as
    far as the server and the socket buffers take them; the sockets stay open."""
    head = b"GET / HTTP/1.1\r\nHost: s\r\nX-Pad: " + b"p" * size
    conns = []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", port))
        c.setblocking(False)
        conns.append([c, 0])
    idle_rounds = 0
    while idle_rounds < 10:
        progress = left = False
        for entry in conns:
            if entry[1] >= size:
                continue
            try:
                entry[1] += entry[0].send(head[entry[1]:size])
                progress = True
            except BlockingIOError:
                pass
            left = left or entry[1] < size
        if not left:
            break
        idle_rounds = 0 if progress else idle_rounds + 1
        if not progress:
            time.sleep(0.02)
    return [c for c, _ in conns]


def settled_rss_kb(pid):
    """RSS once two looks 200 ms apart agree within 1 MiB."""
    last = rss_kb(pid)
    for _ in range(25):
        time.sleep(0.2)
        now = rss_kb(pid)
        if abs(now - last) < 1024:
            return now
        last = now
    return last


def sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def budget(binary):
    """2,000 and then 8,000 connections with 60 KB of an unfinished head each, head budget 8 MiB."""
    for count in (n(2000), n(8000)):
        srv = Server(binary, {"CELLAR_HEAD_BUDGET": "8388608"})
        before = srv.figures()
        rss_before = settled_rss_kb(srv.proc.pid)
        conns = send_unfinished(srv.port, count, 60000)
        rss_held = settled_rss_kb(srv.proc.pid)
        status, _, _ = srv.get("/favicon.svg")
        held = srv.figures()
        for c in conns:
            c.close()
        time.sleep(1)
        after = srv.figures()
        report("budget", before, after,
               f"{count} x 60 KB unfinished: RSS grew {(rss_held - rss_before) / 1024:.1f} MiB while held "
               f"(budget 8 MiB), {held[1]} descriptors; another visitor got {status}")
        srv.stop()


def parked(binary):
    """The head budget (8 MiB) held by 20 unfinished 1 MiB heads; 300 more connections send
    200 KiB of a head each, wait on the budget, then reset."""
    srv = Server(binary, {"CELLAR_HEAD_BUDGET": "8388608"})
    before = srv.figures()
    holders = send_unfinished(srv.port, 20, 1 << 20)
    waiting = send_unfinished(srv.port, n(300), 200 * 1024)
    time.sleep(1)
    held = sockets(srv.proc.pid)
    for c in waiting:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
    t0 = time.monotonic()
    while sockets(srv.proc.pid) > held - len(waiting) and time.monotonic() - t0 < 10:
        time.sleep(0.01)
    gone = time.monotonic() - t0
    left = sockets(srv.proc.pid)
    for c in holders:
        c.close()
    time.sleep(1)
    after = srv.figures()
    report("parked", before, after,
           f"sockets {held} while waiting, {left} {gone:.2f} s after the {len(waiting)} reset")
    srv.stop()


def burst(binary):
    """500 connections with an unfinished 1 MiB head each, then gone: RSS before, at the peak, 5 s after."""
    srv = Server(binary)
    before = srv.figures()
    rss_before = settled_rss_kb(srv.proc.pid)
    conns = send_unfinished(srv.port, n(500), 1 << 20)
    peak = settled_rss_kb(srv.proc.pid)
    for c in conns:
        c.close()
    time.sleep(5)
    after = srv.figures()
    report("burst", before, after,
           f"RSS {rss_before // 1024} -> {peak // 1024} MiB at the peak -> {after[0] // 1024} MiB 5 s after they went")
    srv.stop()


def ranges(binary):
    """100,000 random Range requests on the map, pipelined 100 a write on 10 connections."""
    srv = Server(binary)
    before = srv.figures()
    rng = random.Random(6310)
    size = 133407
    statuses = {}
    t0 = time.monotonic()

    def one_value():
        parts = []
        for _ in range(rng.randint(1, 4)):
            kind = rng.randint(0, 5)
            a, b = rng.randint(0, size + 100), rng.randint(0, size + 100)
            parts.append([f"{a}-{b}", f"{a}-", f"-{b}", f"{b}-{a}", "x", f" {a} - {a + 10} "][kind])
        return ("bytes=" if rng.random() < 0.95 else "lines=") + ",".join(parts)

    conns = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(10)]
    for _ in range(n(100)):
        for s in conns:
            batch = b"".join(b"GET /worldmap.svg HTTP/1.1\r\nHost: s\r\nRange: " + one_value().encode() + b"\r\n\r\n"
                             for _ in range(100))
            s.sendall(batch)
            buf = b""
            for _ in range(100):
                while b"\r\n\r\n" not in buf:
                    buf += s.recv(1 << 20)
                head, _, buf = buf.partition(b"\r\n\r\n")
                status = int(head.split(b" ")[1])
                length = int(next(l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")).split(b":")[1])
                while len(buf) < length:
                    buf += s.recv(1 << 20)
                buf = buf[length:]
                statuses[status] = statuses.get(status, 0) + 1
    took = time.monotonic() - t0
    after = srv.figures()
    for s in conns:
        s.close()
    report("ranges", before, after,
           f"{sum(statuses.values())} answers in {took:.1f} s: " + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())))
    srv.stop()


if __name__ == "__main__":
    binary = sys.argv[1]
    loads = sys.argv[2:] or ["idle", "slow", "unread", "heads", "ranges", "budget", "parked", "burst"]
    for name in loads:
        globals()[name](binary)
