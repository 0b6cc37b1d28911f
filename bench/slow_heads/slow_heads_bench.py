#!/usr/bin/env python3
"""Slow-head waves: one address (127.0.0.2) opens WAVE connections to a listener and sends their
request heads a line at a time, never finishing them; a second wave follows GAP seconds later,
the first still trickling. Meanwhile an observer from 127.0.0.1 asks a page through the same
listener every quarter second on a new connection. Against a site and a content proxy of one
engine (default client limit, "ConnectionsPerIP" default), in front of one nginx back end; the
listeners take turns round by round (site first in even rounds).
Pass line: every observer request of every round is answered 200 within 1 s.
Usage: slow_heads_bench.py ZVENGINE [--rounds R] [--wave N] [--gap S] [--hold S]"""
import argparse
import asyncio
import multiprocessing
import os
import resource
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reverse_proxy"))
import proxies  # noqa: E402

ATTACKER = "127.0.0.2"
OBSERVER = "127.0.0.1"
ANSWER_LIMIT = 1.0  # seconds: the pass line
OBSERVER_EVERY = 0.25
TRICKLE_EVERY = 2.0  # a header line every 2 s: inside every inactivity time-out


def layout():
    """(engine cores, attacker core, observer core, back-end cores), core 0 left to the system;
    None when this machine cannot keep them apart."""
    cores = sorted(os.sched_getaffinity(0))
    cores = [c for c in cores if c != 0] or cores
    if len(cores) < 5:
        return None
    return cores[0:2], cores[2:3], cores[3:4], cores[4:6]


def start_engine(folder, cores, backend_port, zvengine):
    """One site "Bench" (default rule to the back end) and one content proxy "Fwd", both on
    127.0.0.1 with their default client limits and time-outs. Returns (process, site port,
    content proxy port)."""
    site_port, _ = proxies.zvproxy_home(folder, backend_port)
    proxy_port = proxies.free_port()
    ini = os.path.join(folder, "ZV.ini")
    with open(ini) as f:
        text = f.read().replace("[Content Web Listeners]\nCount=0\n",
                                "[Content Web Listeners]\nCount=1\n0=Fwd\n")
    with open(ini, "w") as f:
        f.write(text)
    # The site at its default client limit (zvproxy_home sets a high one for the load benches).
    site = os.path.join(folder, "ZV - Bench.ini")
    with open(site) as f:
        text = f.read().replace("WebServerConnections65=40000\n", "")
    with open(site, "w") as f:
        f.write(text)
    with open(os.path.join(folder, "ZV - Fwd.ini"), "w") as f:
        f.write(f"[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort={proxy_port}\n"
                "FileLoggingEnabled=0\nScreenLoggingEnabled=0\nRAMCacheEnabled=0\nDiskCacheEnabled=0\n")
    p = proxies.Process("ZvProxy", [zvengine], cores, folder, env={"ZV_HOME": folder}, port=site_port)
    proxies.wait_port(proxy_port)
    return p, site_port, proxy_port


async def trickler(port, start, stop_at, stats, shared):
    """One attacker connection: the request line, then a header line every TRICKLE_EVERY seconds
    until `stop_at`; counts whether the listener answered it (the overload answer) or closed it
    first, and whether within 5 s of its opening (closed to make room: the listener was full).
    `shared` keeps the waves' connections open at once and their peak."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(ATTACKER, 0))
    except OSError:
        stats["refused"] += 1
        return
    opened = time.monotonic()
    stats["opened"] += 1
    shared["open"] += 1
    shared["peak"] = max(shared["peak"], shared["open"])

    def ended(how):
        stats[how] += 1
        if how == "closed" and time.monotonic() - opened < 5:
            stats["closed within 5 s"] += 1

    try:
        writer.write(start)
        n = 0
        while time.monotonic() < stop_at:
            try:
                data = await asyncio.wait_for(reader.read(1), TRICKLE_EVERY)
                ended("answered" if data else "closed")
                return
            except asyncio.TimeoutError:
                pass
            n += 1
            writer.write(b"X-Slow-%d: 1\r\n" % n)
    except OSError:
        ended("closed")
    finally:
        shared["open"] -= 1
        writer.close()


async def observe(port, request, stop_at, results):
    """A new connection from OBSERVER every OBSERVER_EVERY seconds asking `request`; each result
    (seconds to the whole answer or None, status)."""
    async def ask():
        started = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, local_addr=(OBSERVER, 0)), ANSWER_LIMIT * 5)
            writer.write(request)
            data = await asyncio.wait_for(reader.read(), ANSWER_LIMIT * 5)  # the answer closes
            writer.close()
            status = data[9:12].decode(errors="replace") if data.startswith(b"HTTP/") else "---"
            if status != "200":
                status += " " + data[:12].decode(errors="replace") + "..." + data[-50:].decode(errors="replace")
            results.append((time.monotonic() - started, status))
        except (OSError, asyncio.TimeoutError):
            results.append((None, "---"))

    tasks = []
    while time.monotonic() < stop_at:
        tasks.append(asyncio.ensure_future(ask()))
        await asyncio.sleep(OBSERVER_EVERY)
    await asyncio.gather(*tasks)


def observer_process(port, request, t0, end, cores, out):
    """The observer in a process of its own on its own core: the waves' connects do not delay it."""
    os.sched_setaffinity(0, cores)
    results = []

    async def run():
        await asyncio.sleep(max(0.0, t0 - 2 - time.monotonic()))
        await observe(port, request, end, results)

    asyncio.run(run())
    out.send(results)


async def waves(port, start, wave, gap, t0, end):
    """Two waves GAP seconds apart from t0, each trickling until `end`. Returns their stats."""
    stats = [{"opened": 0, "refused": 0, "closed": 0, "closed within 5 s": 0, "answered": 0}
             for _ in range(2)]
    shared = {"open": 0, "peak": 0}

    async def one_wave(i):
        await asyncio.sleep(max(0.0, t0 + i * gap - time.monotonic()))
        await asyncio.gather(*(trickler(port, start, end, stats[i], shared) for _ in range(wave)))

    await asyncio.gather(one_wave(0), one_wave(1))
    return stats + [{"peak open": shared["peak"]}]


def run_target(name, port, backend_port, lay, args):
    """The observer (from 2 s before the first wave to the end) and the two waves against one
    listener. Returns (observer results, wave stats)."""
    _, attacker_cores, observer_cores, _ = lay
    page = f"http://127.0.0.1:{backend_port}/index.html"
    if name == "site":
        start = b"GET /index.html HTTP/1.1\r\nHost: bench\r\n"
        request = b"GET /index.html HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    else:
        start = f"GET {page} HTTP/1.1\r\nHost: 127.0.0.1:{backend_port}\r\n".encode()
        request = (f"GET {page} HTTP/1.1\r\nHost: 127.0.0.1:{backend_port}\r\n"
                   "Connection: close\r\n\r\n").encode()
    t0 = time.monotonic() + 3
    end = t0 + args.gap + args.hold
    receive, send = multiprocessing.Pipe(duplex=False)
    observer = multiprocessing.Process(target=observer_process,
                                       args=(port, request, t0, end, observer_cores, send))
    observer.start()
    os.sched_setaffinity(0, attacker_cores)
    stats = asyncio.run(waves(port, start, args.wave, args.gap, t0, end))
    results = receive.recv()
    observer.join()
    return results, stats


def med_range(values, fmt="{:.0f}"):
    if not values:
        return "-"
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}-{fmt.format(max(values))}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zvengine")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--wave", type=int, default=4100)
    ap.add_argument("--gap", type=float, default=35.0)
    ap.add_argument("--hold", type=float, default=35.0)
    args = ap.parse_args()
    lay = layout()
    if lay is None:
        print("slow_heads: fewer than 5 cores besides core 0, skipped")
        return 0
    engine_cores, attacker_cores, observer_cores, backend_cores = lay
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * args.wave + 500
    if hard < needed:
        print(f"slow_heads: the open-file limit {hard} is below the {needed} descriptors two waves "
              "need, skipped")
        return 0
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"{args.rounds} rounds; waves of {args.wave} connections from {ATTACKER}, {args.gap:.0f} s "
          f"apart, trickling a header line every {TRICKLE_EVERY:.0f} s until {args.hold:.0f} s after the "
          f"second; observer from {OBSERVER} every {OBSERVER_EVERY} s; engine cores {engine_cores}, "
          f"waves on core {attacker_cores}, observer on {observer_cores}, back end {backend_cores}")
    per = {"site": [], "content proxy": []}
    failed = False
    with tempfile.TemporaryDirectory(prefix="zv-slowheads-") as work:
        backend_folder = os.path.join(work, "backend")
        os.makedirs(backend_folder)
        backend = proxies.start_backend(backend_folder, backend_cores, {})
        try:
            for r in range(args.rounds):
                order = ["site", "content proxy"] if r % 2 == 0 else ["content proxy", "site"]
                for name in order:
                    folder = os.path.join(work, f"zv-{r}-{name.replace(' ', '')}")
                    os.makedirs(folder)
                    engine, site_port, proxy_port = start_engine(folder, engine_cores, backend.port,
                                                                 args.zvengine)
                    try:
                        port = site_port if name == "site" else proxy_port
                        results, stats = run_target(name, port, backend.port, lay, args)
                    finally:
                        engine.stop()
                    times = [t for t, s in results if t is not None and s == "200"]
                    bad = [(t, s) for t, s in results if t is None or s != "200" or t > ANSWER_LIMIT]
                    per[name].append(dict(n=len(results), bad=len(bad),
                                          p50=statistics.median(times) * 1000 if times else None,
                                          worst=max(times) * 1000 if times else None,
                                          stats=stats))
                    statuses = sorted({s for _, s in bad})
                    print(f"  round {r + 1} {name}: {len(results)} observer requests, {len(bad)} not "
                          f"answered 200 within {ANSWER_LIMIT:.0f} s {statuses if bad else ''}; "
                          f"p50 {per[name][-1]['p50'] or 0:.1f} ms, slowest {per[name][-1]['worst'] or 0:.1f} ms; "
                          f"waves: {stats}", flush=True)
                    failed = failed or bool(bad)
        finally:
            backend.stop()
    print(f"{'listener':14} {'observer requests':>18} {'failed':>8} {'p50 ms':>22} {'slowest ms':>22}")
    for name, rounds in per.items():
        print(f"{name:14} {med_range([x['n'] for x in rounds]):>18} {sum(x['bad'] for x in rounds):>8} "
              f"{med_range([x['p50'] for x in rounds if x['p50'] is not None], '{:.1f}'):>22} "
              f"{med_range([x['worst'] for x in rounds if x['worst'] is not None], '{:.1f}'):>22}")
    print("pass line (every observer request answered 200 within 1 s):", "FAILS" if failed else "passes")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
