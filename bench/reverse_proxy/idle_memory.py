#!/usr/bin/env python3
"""RSS growth per idle keep-alive client of ZvProxy's reverse proxy alone (the memory part of
reverse_proxy_bench.py without the peers and the slow download, for quick before/after figures):

    idle_memory.py ZVENGINE [--clients 4000] [--cores 2] [--backend-drops]

The engine (the bench's site "Bench" in front of the nginx back end) is pinned to the last
`cores` processors of this process's affinity, the back end to the one before them. After 20
warm-up requests, `clients` connections each get one answered request and are held idle; the
growth of the engine's RSS (its process tree, `VmRSS`) divided by the connections held is
printed. A listener takes at most 4,800 clients.

With --backend-drops the back end closes a kept-alive connection idle for 2 s, and the RSS is
taken once the engine holds no open connection to it (its client side stays idle): the figure
is then the client's with its back-end client object, without a back-end connection."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

BACKEND_IDLE_SECONDS = 2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clients  # noqa: E402
import proxies  # noqa: E402


def open_connections_to(port):
    """Loopback TCP connections to `port` not yet closed by this side (established, or closed
    by the peer and not yet by this side), IPv4 and IPv6."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                    # ESTABLISHED, CLOSE_WAIT
                    if remote_port == port and fields[3] in ("01", "08"):
                        count += 1
        except OSError:
            pass
    return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zvengine")
    ap.add_argument("--clients", type=int, default=4000)
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--backend-drops", action="store_true",
                    help="the back end closes its idle side; measured once it has")
    args = ap.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < args.cores + 2:
        print("idle memory: skipped, too few cores")
        return 0
    engine_cores, backend_cores = cores[-args.cores:], cores[-args.cores - 1:-args.cores]
    work = tempfile.mkdtemp(prefix="zv_rp_idle_")
    os.chmod(work, 0o755)
    procs = []
    try:
        idle = BACKEND_IDLE_SECONDS if args.backend_drops else None
        backend = proxies.start_backend(os.path.join(work, "backend"), backend_cores,
                                        {"1k.bin": 1024}, idle_seconds=idle)
        procs.append(backend)
        folder = os.path.join(work, "zvproxy")
        os.makedirs(folder)
        p = proxies.start_zvproxy(folder, engine_cores, backend.port, os.path.abspath(args.zvengine))
        procs.append(p)
        for _ in range(20):
            clients.fetch(p.port, "/1k.bin")
        time.sleep(0.5)
        before = p.rss()
        held, refused = clients.hold_idle(p.port, args.clients, "127.0.0.5", "/1k.bin")
        backend_left = ""
        if args.backend_drops:
            deadline = time.monotonic() + 60
            while open_connections_to(backend.port) > 0 and time.monotonic() < deadline:
                time.sleep(0.5)
            backend_left = f", back-end connections open {open_connections_to(backend.port)}"
        time.sleep(1.5)  # let the engine settle its per-connection buffers
        after = p.rss()
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"idle keep-alive clients held {len(held)} of {args.clients} (load average {load}): "
              f"RSS {before} -> {after} KiB, {(after - before) * 1024 / max(1, len(held)):,.0f} B per client"
              f"{backend_left}")
        if refused:
            print(f"  ! not answered 200: {refused}")
        for s in held:
            s.close()
        return 0 if held and not refused else 1
    finally:
        for proc in reversed(procs):
            proc.stop(60)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
