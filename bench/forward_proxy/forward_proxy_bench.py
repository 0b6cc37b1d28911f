#!/usr/bin/env python3
"""Forward-proxy benchmark: ZvProxy's content proxy against Squid, both in front of one nginx back
end, each pinned to the same N cores, wrk on cores of its own sending absolute-form requests,
rounds interleaved (ZvProxy, Squid, Squid, ZvProxy, ...). Then cache hits, CONNECT tunnels, and
memory (idle keep-alive clients, a 1 GB download to a slow client, slowloris under load).
Usage: forward_proxy_bench.py ZVENGINE [--part throughput|hits|tunnels|memory|load|all]"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reverse_proxy"))
sys.path.insert(0, HERE)
import clients  # noqa: E402
import proxies  # noqa: E402
import tunnels  # noqa: E402
from reverse_proxy_bench import (COMPARED_HEADERS, load_average, med_range, print_point_table,  # noqa: E402
                                 run_wrk)  # noqa: E402

SQUID = "/usr/sbin/squid"
# Most clients one content-proxy listener takes; more are held on further listeners of the engine.
ZV_LISTENER_CLIENTS = 4800
FILES = {"1k.bin": 1024, "64k.bin": 65536}
NAMES = ("ZvProxy", "Squid")


def layout(n, wrk_cores=2):
    """(wrk cores, proxy cores, back-end cores) on distinct cores, or None when this machine
    cannot keep them apart: wrk on the first `wrk_cores` of the cores this process may use (so
    `taskset -c 2-7` moves the whole layout), the proxy on the next n, the back end on up to 4
    more."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < wrk_cores + n + 1:
        return None
    return cores[:wrk_cores], cores[wrk_cores:wrk_cores + n], cores[wrk_cores + n:wrk_cores + n + 4]


def start_zvproxy(folder, cores, zvengine, connect_port=443, cache=False, listeners=1,
                  per_thread=512):
    """The engine with `listeners` content proxies (proxies.content_proxy_home). Returns the
    Process, its `ports` the listeners'."""
    ports = proxies.content_proxy_home(folder, listeners, per_thread, connect_port, cache,
                                       ZV_LISTENER_CLIENTS)
    p = proxies.Process("ZvProxy", [zvengine], cores, folder, env={"ZV_HOME": folder}, port=ports[0])
    for port in ports[1:]:
        proxies.wait_port(port)
    p.ports = ports
    return p


def start_squid(folder, cores, connect_port=443, cache=False):
    """Squid with one worker per core, persistent client and server connections, no access log;
    with `cache` a memory cache holding objects up to 64 KiB (no disk store), else nothing cached.
    Its worker processes are pinned with it (taskset is inherited)."""
    port = proxies.free_port()
    os.chmod(folder, 0o777)
    name = "zvbench" + str(port)
    conf = (f"http_port 127.0.0.1:{port}\nworkers {len(cores)}\n"
            f"pid_filename {folder}/squid.pid\ncache_log {folder}/cache.log\ncoredump_dir {folder}\n"
            "access_log none\ncache_store_log none\npinger_enable off\n"
            "max_filedescriptors 65536\nshutdown_lifetime 1 seconds\n"
            "client_persistent_connections on\nserver_persistent_connections on\n"
            # The bench's clients come from several loopback addresses ("localhost" is only
            # 127.0.0.1 and ::1).
            "acl bench_clients src 127.0.0.0/8\n"
            "acl bench_connect port " + str(connect_port) + "\n"
            "http_access allow CONNECT bench_clients bench_connect\n"
            "http_access deny CONNECT\nhttp_access allow bench_clients\nhttp_access deny all\n" +
            ("cache_mem 256 MB\nmaximum_object_size_in_memory 128 KB\n" if cache else
             "cache deny all\ncache_mem 0 MB\n"))
    with open(os.path.join(folder, "squid.conf"), "w") as f:
        f.write(conf)
    return proxies.Process("Squid", [SQUID, "-f", f"{folder}/squid.conf", "-n", name, "--foreground"],
                           cores, folder, port=port)


class Expected:
    """What every answer for one object must be: the back end's 200, body and headers."""

    def __init__(self, backend_port, path, folder):
        self.url = f"http://127.0.0.1:{backend_port}/{path}"
        headers = {}
        status, body, _ = clients.fetch(backend_port, "/" + path, host=f"127.0.0.1:{backend_port}",
                                        headers=headers)
        if status != 200:
            raise RuntimeError(f"back end: /{path} answered {status}")
        self.body = body
        self.headers = {k: headers[k] for k in COMPARED_HEADERS if k in headers}
        self.body_file = os.path.join(folder, f"expected-{path}")
        with open(self.body_file, "wb") as f:
            f.write(body)

    def check(self, proxy):
        headers = {}
        status, body, _ = clients.fetch(proxy.port, self.url, host=self.url.split("/")[2],
                                        headers=headers)
        wrong = [k for k, v in self.headers.items() if headers.get(k) != v]
        if status != 200 or body != self.body or wrong:
            raise RuntimeError(f"{proxy.name}: {self.url} answered {status} with {len(body)} bytes"
                               f"{', headers differ: ' + ', '.join(wrong) if wrong else ''}")

    def env(self, connection=""):
        return {"ZV_EXPECT_BODY": self.body_file, "ZV_CONNECTION": connection,
                "ZV_REQUEST_PATH": self.url,
                "ZV_EXPECT_HEADERS": "".join(f"{k}: {v}\n" for k, v in self.headers.items())}


def report(label, lay, args, results, ratios, loads, n):
    """Prints one point's table; False when a proxy had wrong answers or errors."""
    other = list(results)[1]
    wrk_cores, proxy_cores, backend_cores = lay
    print(f"\n{label}: proxy cores {proxies.cpu_list(proxy_cores)}, wrk cores "
          f"{proxies.cpu_list(wrk_cores)}, back end cores {proxies.cpu_list(backend_cores)}; "
          f"{args.rounds} interleaved rounds of {args.seconds} s; load average "
          f"{med_range(loads, lambda v: f'{v:.1f}')}")
    ok = print_point_table(results, args.seconds, n, wrk_limit=0.9)
    zp99 = statistics.median(x["p99"] for x in results["ZvProxy"])
    sp99 = statistics.median(x["p99"] for x in results[other])
    per_cpu = [z["requests"] / max(z["cpu"], 0.01) / (o["requests"] / max(o["cpu"], 0.01))
               for z, o in zip(results["ZvProxy"], results[other])]
    goals = other == "Squid"  # against another ZvProxy build the figures are a before/after
    print(f"  ZvProxy / {other} req/s, per round: {med_range(ratios, lambda v: f'{v:.2f}')}"
          + (f" (goal 2.00: {'met' if min(ratios) >= 2 else 'NOT met'})" if goals else "")
          + f"; req per CPU-s, per round: {med_range(per_cpu, lambda v: f'{v:.2f}')}; p99 "
          f"{zp99:.2f} ms vs {other} {sp99:.2f} ms"
          + (f" ({'met' if zp99 <= sp99 else 'NOT met'})" if goals else ""))
    return ok


def throughput_point(args, work, n, path, connections, cache=False):
    """One point with both proxies; with `cache` both keep the objects in memory and the back
    end's access log must show one request per object and proxy. False on wrong answers."""
    wrk_count = args.hit_wrk_cores if cache else 2
    lay = layout(n, wrk_count)
    label = f"{'cache hits ' if cache else ''}N={n} {path} -c{connections}"
    if lay is None:
        print(f"\n{label}: skipped, {len(os.sched_getaffinity(0))} cores cannot keep wrk "
              f"({wrk_count}), the proxy ({n}) and the back end apart")
        return True
    wrk_cores, proxy_cores, backend_cores = lay
    folder = tempfile.mkdtemp(prefix="zv_fp_bench_", dir=work)
    procs = []
    try:
        access_log = os.path.join(folder, "backend-access.log") if cache else None
        backend = proxies.start_backend(os.path.join(folder, "backend"), backend_cores, FILES,
                                        cache_seconds=3600 if cache else None,
                                        access_log=access_log)
        procs.append(backend)
        per_thread = max(1, -(-connections // n))
        started = []
        for name in ("ZvProxy", "Baseline" if args.against else "Squid"):
            d = os.path.join(folder, name)
            os.makedirs(d)
            if name != "Squid":
                p = start_zvproxy(d, proxy_cores, args.zvengine if name == "ZvProxy" else args.against,
                                  cache=cache, per_thread=per_thread)
                p.name = name
            else:
                p = start_squid(d, proxy_cores, cache=cache)
            procs.append(p)
            started.append(p)
        expected = Expected(backend.port, path, folder)

        def backend_requests():
            with open(access_log) as f:
                return sum(1 for line in f if f"/{path}" in line)

        for p in started:
            before = backend_requests() if cache else 0
            expected.check(p)
            if cache:
                expected.check(p)  # the second answer comes from the proxy's memory
            run_wrk(wrk_cores, p.port, path, connections, 2, expected)  # warm-up
            if cache:
                fetched = backend_requests() - before
                print(f"\n{label}: {p.name} asked the back end for /{path} {fetched} times")
                if fetched > 1:
                    print(f"  ! {p.name} does not serve this object from its cache: its figures "
                          "are not cache hits")
        results = {p.name: [] for p in started}
        ratios, loads = [], []
        order = []
        for r in range(args.rounds):
            order.extend(started if r % 2 == 0 else list(reversed(started)))
        for i, p in enumerate(order):
            if i % 2 == 0:
                loads.append(load_average())
            cpu0, b0 = p.cpu(), backend.cpu()
            res = run_wrk(wrk_cores, p.port, path, connections, args.seconds, expected)
            res["cpu"] = p.cpu() - cpu0
            res["backend_cpu"] = (backend.cpu() - b0) / args.seconds / len(backend_cores)
            results[p.name].append(res)
            if i % 2 == 1:
                ratios.append(results["ZvProxy"][-1]["rps"] / max(results[started[1].name][-1]["rps"], 1))
        return report(label, lay, args, results, ratios, loads, n)
    finally:
        for p in reversed(procs):
            p.stop()


def tunnel_checks(args, work):
    """1 and 16 CONNECT tunnels through each proxy to a local source and sink, `args.tunnel_mib`
    MiB each way in all, every byte checked: MB/s and proxy CPU-seconds per GiB."""
    lay = layout(2)
    if lay is None:
        print("\ntunnels: skipped, too few cores")
        return True
    client_cores, proxy_cores, sink_cores = lay
    own = os.sched_getaffinity(0)
    folder = tempfile.mkdtemp(prefix="zv_fp_tun_", dir=work)
    ok = True
    names = ("ZvProxy", "Baseline") if args.against else NAMES
    print(f"\nCONNECT tunnels (proxy cores {proxies.cpu_list(proxy_cores)}, client cores "
          f"{proxies.cpu_list(client_cores)}, load average {load_average():.1f}): "
          f"{args.tunnel_mib} MiB each way in all, checked; {args.rounds} interleaved rounds")
    print(f"  {'proxy':8} {'tunnels':>7} {'MB/s each way, median (range)':>32} {'CPU-s per GiB':>14}")
    try:
        for count in (1, 16):
            blocks = max(1, args.tunnel_mib // count)
            figures = {name: [] for name in names}
            cpu = {name: [] for name in names}
            procs = {}
            sinks = []
            try:
                for name in names:
                    os.sched_setaffinity(0, sink_cores)
                    sink = tunnels.SourceSink(blocks)
                    sink.start()
                    sinks.append(sink)
                    d = os.path.join(folder, f"{name}-{count}")
                    os.makedirs(d)
                    if name == "Squid":
                        procs[name] = start_squid(d, proxy_cores, sink.port)
                    else:
                        procs[name] = start_zvproxy(d, proxy_cores, args.zvengine if name == "ZvProxy"
                                                    else args.against, sink.port)
                    procs[name].sink = sink
                os.sched_setaffinity(0, client_cores)
                for r in range(args.rounds):
                    for name in (names if r % 2 == 0 else tuple(reversed(names))):
                        p = procs[name]
                        cpu0, t0 = p.cpu(), time.monotonic()
                        errors = tunnels.move(p.port, p.sink.port, count, blocks)
                        seconds = time.monotonic() - t0
                        used = p.cpu() - cpu0
                        errors += p.sink.errors
                        p.sink.errors.clear()
                        if errors:
                            print(f"  ! {name}, {count} tunnels: {errors[0]} ({len(errors)} errors): "
                                  "the point FAILS")
                            ok = False
                            continue
                        moved = blocks * count * tunnels.BLOCK
                        figures[name].append(moved / seconds / 1e6)
                        cpu[name].append(used / (2 * moved / (1 << 30)))
                for name in names:
                    if figures[name]:
                        print(f"  {name:8} {count:>7} "
                              f"{med_range(figures[name], lambda v: f'{v:,.0f}'):>32} "
                              f"{statistics.median(cpu[name]):>14.2f}")
                first, second = (figures[n] for n in names)
                if len(first) == len(second) and first:
                    rates = [a / b for a, b in zip(first, second)]
                    costs = [a / b for a, b in zip(cpu[names[0]], cpu[names[1]])]
                    print(f"  {names[0]} / {names[1]}, per round: MB/s "
                          f"{med_range(rates, lambda v: f'{v:.2f}')}, CPU per GiB "
                          f"{med_range(costs, lambda v: f'{v:.2f}')}")
            finally:
                for p in procs.values():
                    p.stop()
                for s in sinks:
                    s.close()
        print("  goals: ZvProxy's MB/s at least Squid's at 1 and 16 tunnels, with less CPU per GiB")
    finally:
        os.sched_setaffinity(0, own)
    return ok


def idle_that_fit(wanted, others=0):
    """Idle keep-alive clients the descriptor limit holds: each takes two descriptors in the proxy
    (its socket and its kept upstream connection), `others` one each, 200 kept for the rest."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    fit = max(0, (hard - 200 - others) // 2)
    if wanted > fit:
        print(f"\n  (the descriptor limit, {hard}, holds {fit} idle clients with their upstream "
              f"connections: {fit} instead of {wanted})")
    return min(wanted, fit)


def hold_idle_on(ports, count, sources, url):
    """`count` idle keep-alive connections shared over the listeners `ports`, each listener's
    from the next address of `sources`: (sockets kept, refusals by status)."""
    held, refused = [], {}
    share = -(-count // len(ports))
    for port in ports:
        kept, no = clients.hold_idle(port, min(share, count - len(held)), next(sources), url)
        held += kept
        for k, v in no.items():
            refused[k] = refused.get(k, 0) + v
    return held, refused


def memory_checks(args, work):
    """RSS per idle keep-alive client (its upstream connection included) and the growth over a
    1 GB download to a slow client, for each proxy at N = 2."""
    lay = layout(2)
    if lay is None:
        print("\nmemory: skipped, too few cores")
        return
    client_cores, proxy_cores, backend_cores = lay
    own = os.sched_getaffinity(0)
    folder = tempfile.mkdtemp(prefix="zv_fp_mem_", dir=work)
    procs = []
    try:
        backend = proxies.start_backend(os.path.join(folder, "backend"), backend_cores,
                                        dict(FILES, **{"1g.bin": 1 << 30}))
        procs.append(backend)
        os.sched_setaffinity(0, client_cores)
        base_url = f"http://127.0.0.1:{backend.port}"
        idle = idle_that_fit(args.idle)
        listeners = -(-idle // (ZV_LISTENER_CLIENTS - 100))
        print(f"\nMemory (proxy cores {proxies.cpu_list(proxy_cores)}, load average "
              f"{load_average():.1f}; ZvProxy on {listeners} content proxies of one engine, a "
              "listener takes 4,800 clients)")
        print(f"  {'proxy':8} {'1 GB slow download: RSS growth':>32} {'idle conns':>10} "
              f"{'RSS in all':>12} {'growth':>10} {'per conn':>9}")
        sources = iter(f"127.0.0.{i}" for i in range(2, 250))
        for name in NAMES:
            d = os.path.join(folder, name)
            os.makedirs(d)
            p = (start_zvproxy(d, proxy_cores, args.zvengine, listeners=listeners)
                 if name == "ZvProxy" else start_squid(d, proxy_cores))
            procs.append(p)
            clients.fetch(p.port, base_url + "/1k.bin")
            base = p.rss()
            peak = [base]
            got, length = clients.slow_download(p.port, base_url + "/1g.bin", args.slow_rate,
                                                next(sources), on_tick=lambda: peak.append(p.rss()))
            if got != length:
                print(f"  ! {name}: the slow download ended at {got} of {length} bytes")
            growth = (max(peak) - base) / 1024
            before = p.rss()
            held, refused = hold_idle_on(getattr(p, "ports", [p.port]), idle, sources,
                                         base_url + "/1k.bin")
            time.sleep(1)
            after = p.rss()
            print(f"  {name:8} {growth:>29.1f} MB {len(held):>10} {after / 1024:>9.1f} MB "
                  f"{(after - before) / 1024:>7.1f} MB {(after - before) * 1024 / max(len(held), 1):>7.0f} B")
            if refused:
                print(f"  ! {name}: {sum(refused.values())} connections were not answered 200 "
                      f"({', '.join(f'{k}: {v}' for k, v in refused.items())})")
            for s in held:
                s.close()
            p.stop()
            procs.remove(p)
        print("  goals: ZvProxy's idle connection under 16 KB and below Squid's; slow download "
              "growth under 16 MB")
    finally:
        for p in reversed(procs):
            p.stop()
        os.sched_setaffinity(0, own)


def under_load_check(args, work):
    """Idle clients and slowloris clients on ZvProxy while a normal request is timed once a
    second: every one answered within a second, the slow ones closed by Request Total Time."""
    lay = layout(2)
    if lay is None:
        print("\nunder load: skipped, too few cores")
        return True
    client_cores, proxy_cores, backend_cores = lay
    own = os.sched_getaffinity(0)
    folder = tempfile.mkdtemp(prefix="zv_fp_load_", dir=work)
    procs = []
    try:
        backend = proxies.start_backend(os.path.join(folder, "backend"), backend_cores, FILES)
        procs.append(backend)
        d = os.path.join(folder, "ZvProxy")
        os.makedirs(d)
        # The slow clients on the first listener, the idle ones shared over the others.
        idle = idle_that_fit(args.idle, args.slowloris)
        listeners = 1 + -(-idle // (ZV_LISTENER_CLIENTS - 100))
        zv = start_zvproxy(d, proxy_cores, args.zvengine, listeners=listeners)
        procs.append(zv)
        os.sched_setaffinity(0, client_cores)
        url = f"http://127.0.0.1:{backend.port}/1k.bin"
        held, refused = hold_idle_on(zv.ports[1:] or zv.ports, idle, iter(["127.0.1.2"] * 99),
                                     url)
        slow = clients.Slowloris(zv.ports[0], args.slowloris, "127.0.1.3")
        slow.start()
        if not slow.ready.wait(60):
            print(f"\nunder load: the {args.slowloris} slowloris clients could not all connect "
                  "within 60 s: the point FAILS")
            slow.stop_flag.set()
            return False
        worst, failures = 0.0, []
        end = time.monotonic() + args.load_seconds
        while time.monotonic() < end:
            try:
                status, _, t = clients.fetch(zv.ports[0], url, host=url.split("/")[2], limit=5)
                worst = max(worst, t)
                if status != 200:
                    failures.append(f"answered {status}")
            except OSError as e:
                failures.append(str(e))
            time.sleep(1)
        slow.stop_flag.set()
        slow.join(30)
        closed = sorted(slow.closed_after)
        for s in held:
            s.close()
        print(f"\nUnder load (ZvProxy on cores {proxies.cpu_list(proxy_cores)}, load average "
              f"{load_average():.1f}): {len(held)} idle keep-alive + {args.slowloris} slowloris "
              f"clients, a normal request each second for {args.load_seconds} s")
        print(f"  slowest normal request {worst * 1000:.0f} ms (goal < 1000 ms); slow clients "
              f"closed: {len(closed)} of {args.slowloris}"
              + (f", after {closed[0]:.1f}-{closed[-1]:.1f} s" if closed else ""))
        for f in failures[:5]:
            print(f"  failure: {f}")
        if refused:
            print(f"  ! idle connections not answered 200: {refused}")
        ok = not failures and not refused and worst < 1 and len(closed) == args.slowloris
        print(f"  under-load goal: {'met' if ok else 'NOT met'}")
        return ok
    finally:
        for p in reversed(procs):
            p.stop()
        os.sched_setaffinity(0, own)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zvengine")
    ap.add_argument("--part", default="all",
                    choices=["throughput", "hits", "tunnels", "memory", "load", "all"])
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("ZV_BENCH_SECONDS", 10)))
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("ZV_BENCH_ROUNDS", 3)))
    ap.add_argument("--points", default=os.environ.get(
        "ZV_FP_POINTS", "1:1k:64,1:64k:64,2:1k:64,2:64k:64,2:1k:1000"),
        help="N:SIZE:CLIENTS, comma-separated")
    ap.add_argument("--against", metavar="ZVENGINE",
                    help="throughput, hits and tunnels: another zvengine build (\"Baseline\") in Squid's place, "
                         "for before/after rounds of a change")
    ap.add_argument("--hit-wrk-cores", type=int, default=3,
                    help="cores (and threads) for wrk at the cache-hit points")
    ap.add_argument("--tunnel-mib", type=int, default=1024)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--slowloris", type=int, default=1000)
    ap.add_argument("--load-seconds", type=int, default=20)
    ap.add_argument("--slow-rate", type=float, default=100e6, help="slow client, bytes/s")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 200000), hard))
    work = tempfile.mkdtemp(prefix="zv_fp_")
    os.chmod(work, 0o755)
    ok = True
    try:
        print(f"forward_proxy: {os.cpu_count()} cores, load average {load_average():.1f}; only "
              "interleaved ratios and per-CPU-second figures compare on a shared machine")
        if args.part in ("throughput", "all"):
            for point in args.points.split(","):
                n, size, c = point.split(":")
                ok = throughput_point(args, work, int(n), f"{size}.bin", int(c)) and ok
        if args.part in ("hits", "all"):
            for size in ("1k", "64k"):
                ok = throughput_point(args, work, 2, f"{size}.bin", 64, cache=True) and ok
        if args.part in ("tunnels", "all"):
            ok = tunnel_checks(args, work) and ok
        if args.part in ("memory", "all"):
            memory_checks(args, work)
        if args.part in ("load", "all"):
            ok = under_load_check(args, work) and ok
    finally:
        subprocess.run(["rm", "-rf", work])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
