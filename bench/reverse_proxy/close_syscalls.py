#!/usr/bin/env python3
"""System calls per request with a new connection per request ("Connection: close"), counted
exactly with `strace -f -c` on every thread of each proxy over the same N requests.

    close_syscalls.py ZVENGINE [--requests N] [--size 1k] [--proxies zvproxy,nginx,haproxy]
                      [--pause-ms MS] [--keep-alive] [--content-proxy]

ZvProxy ties its back-end connection to the client's, so nginx runs without upstream keep-alive
and HAProxy with `http-reuse never`: each proxy opens one back-end connection per request. The
requests are sent one after another by this script (each answer read whole and checked), after
a warm-up of 200 requests, so the counts hold no load-dependent polling. With --pause-ms each
request waits that long before it starts, so the proxy is idle (its threads asleep) when the
next connection comes, as on a lightly loaded server. With --keep-alive the requests go one after
another on one kept-alive connection instead. With --content-proxy ZvProxy is the forward-proxy
bench's content proxy, asked for the back end's absolute URL (the peers are not run). Prints a
table of system calls per request (all, then each call above 0.05)."""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxies  # noqa: E402


class Client:
    """Sends a request for `target` and checks its answer: on a new connection each
    ("Connection: close"), or with `keep_alive` all on one connection."""

    def __init__(self, port, target, expected, keep_alive):
        self.port, self.expected, self.keep_alive = port, expected, keep_alive
        self.request = (f"GET {target} HTTP/1.1\r\nHost: bench\r\n" +
                        ("" if keep_alive else "Connection: close\r\n") + "\r\n").encode()
        self.s = None

    def fetch(self):
        if self.s is None:
            self.s = socket.create_connection(("127.0.0.1", self.port))
        self.s.sendall(self.request)
        data = bytearray()
        while True:
            head, sep, body = bytes(data).partition(b"\r\n\r\n")
            length = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I) if sep else None
            if self.keep_alive and length and len(body) >= int(length.group(1)):
                break
            piece = self.s.recv(65536)
            if not piece:
                break
            data += piece
        if not self.keep_alive:
            self.s.close()
            self.s = None
        if not head.startswith(b"HTTP/1.1 200") or body != self.expected:
            raise RuntimeError(f"wrong answer: {head[:200]!r}, {len(body)} body bytes")

    def close(self):
        if self.s is not None:
            self.s.close()


def threads(pid):
    out = []
    for p in proxies.process_tree(pid):
        try:
            out += [int(t) for t in os.listdir(f"/proc/{p}/task")]
        except OSError:
            pass
    return out


def count(proc, client, requests, pause):
    for _ in range(200):
        client.fetch()
    tids = threads(proc.pid)
    out = os.path.join(proc.folder, "strace.txt")
    st = subprocess.Popen(["strace", "-f", "-c", "-o", out] + sum((["-p", str(t)] for t in tids), []),
                          stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # strace attaches to every thread
    for _ in range(requests):
        if pause:
            time.sleep(pause)
        client.fetch()
    time.sleep(0.5)
    st.send_signal(2)
    st.wait()
    calls = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    return calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zvengine")
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--size", default="1k")
    ap.add_argument("--proxies", default="zvproxy,nginx,haproxy")
    ap.add_argument("--pause-ms", type=float, default=0.0)
    ap.add_argument("--keep-alive", action="store_true")
    ap.add_argument("--content-proxy", action="store_true")
    args = ap.parse_args()
    cores = list(range(os.cpu_count() or 1))
    proxy_cores, backend_cores = cores[-2:-1], cores[-1:]
    sizes = {"1k": 1024, "64k": 65536}
    path = f"{args.size}.bin"
    expected = bytes((i * 7 + 3) & 0xFF for i in range(sizes[args.size]))
    work = tempfile.mkdtemp(prefix="zv_close_sys_")
    os.chmod(work, 0o755)
    procs = []
    results = {}
    try:
        backend = proxies.start_backend(os.path.join(work, "backend"), backend_cores, {path: len(expected)})
        procs.append(backend)
        starters = {
            "ZvProxy": lambda d: proxies.start_zvproxy(d, proxy_cores, backend.port, args.zvengine, 64),
            "nginx": lambda d: proxies.start_nginx(d, proxy_cores, backend.port, reuse=False),
            "HAProxy": lambda d: proxies.start_haproxy(d, proxy_cores, backend.port, reuse=False),
        }
        target = f"/{path}"
        if args.content_proxy:
            target = f"http://127.0.0.1:{backend.port}/{path}"

            def start_content_proxy(d):
                port = proxies.content_proxy_home(d, per_thread=64)[0]
                return proxies.Process("ZvProxy", [args.zvengine], proxy_cores, d,
                                       env={"ZV_HOME": d}, port=port)
            starters = {"ZvProxy": start_content_proxy}
        for name, start in starters.items():
            if name.lower() not in args.proxies.split(","):
                continue
            d = os.path.join(work, name)
            os.makedirs(d)
            p = start(d)
            procs.append(p)
            client = Client(p.port, target, expected, args.keep_alive)
            try:
                results[name] = count(p, client, args.requests, args.pause_ms / 1000)
            finally:
                client.close()
                p.stop()
                procs.remove(p)
    finally:
        for p in reversed(procs):
            p.stop()
        subprocess.run(["rm", "-rf", work])
    names = sorted({c for r in results.values() for c, n in r.items() if n / args.requests >= 0.05})
    pause = f", {args.pause_ms:g} ms apart" if args.pause_ms else ""
    mode = "one kept-alive connection" if args.keep_alive else "Connection: close"
    proxy = ", the content proxy" if args.content_proxy else ""
    print(f"System calls per request, {mode}{proxy}, {args.requests} sequential requests of "
          f"{path}{pause} (strace -f -c on every thread of the proxy)")
    print(f"  {'proxy':8}{'all':>8}" + "".join(f"{n[:12]:>13}" for n in names))
    for name, r in results.items():
        total = sum(r.values()) / args.requests
        print(f"  {name:8}{total:>8.2f}" + "".join(f"{r.get(n, 0) / args.requests:>13.2f}" for n in names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
