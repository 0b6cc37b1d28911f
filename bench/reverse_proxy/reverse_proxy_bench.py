#!/usr/bin/env python3
"""Reverse-proxy benchmark: ZvProxy, nginx and HAProxy in front of one nginx back end, each proxy
pinned to the same N cores, wrk on cores of its own, interleaved rounds; then memory (a 1 GB
download to a slow client, 10,000 idle keep-alive connections) and the under-load check.
Usage: reverse_proxy_bench.py ZVENGINE [--part throughput|memory|load|all]"""
import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clients  # noqa: E402
import proxies  # noqa: E402

# Most clients one ZvProxy listener takes, whatever the site's "WebServerConnections65" says.
ZV_LISTENER_CLIENTS = 4800
FILES = {"1k.bin": 1024, "64k.bin": 65536, "1g.bin": 1 << 30}
ADMIN_CHECK = ("<message><type>request</type><adminlogindata><username>admin</username><password>"
               "</password></adminlogindata><requestType>CHECK_CONNECTION</requestType><data></data>"
               "</message>")


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def layout(n, wrk_cores=3, backend_min=2, proxy_cores=""):
    """(wrk cores, proxy cores, back-end cores), or None when this machine cannot keep them apart.
    wrk gets `wrk_cores` (it checks every answer), the back end what is left (backend_min to 4).
    `proxy_cores` ("0,1") names the proxy's cores; wrk and the back end then take the others."""
    cores = sorted(os.sched_getaffinity(0))
    if proxy_cores:
        chosen = [int(c) for c in proxy_cores.split(",")]
        cores = chosen + [c for c in cores if c not in chosen]
        cores = cores[n:n + wrk_cores] + chosen + cores[n + wrk_cores:]
    if len(cores) < wrk_cores + n + backend_min:
        return None
    return cores[0:wrk_cores], cores[wrk_cores:wrk_cores + n], cores[wrk_cores + n:wrk_cores + n + 4]


def rotated(items, r):
    """Round r's order: the list turned by r (A B C, B C A, C A B, ...)."""
    k = r % len(items)
    return items[k:] + items[:k]


def parse_duration_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_answers.lua")
# The headers every proxy must pass on as the back end gave them.
COMPARED_HEADERS = ("content-length", "content-type", "etag", "last-modified")


class Expected:
    """What every answer for one path must be: the back end's status 200, body and headers."""

    def __init__(self, backend_port, path, folder, host="bench"):
        headers = {}
        status, body, _ = clients.fetch(backend_port, "/" + path, host=host, headers=headers)
        if status != 200:
            raise RuntimeError(f"back end: /{path} answered {status}")
        self.path, self.body = path, body
        self.headers = {k: headers[k] for k in COMPARED_HEADERS if k in headers}
        self.body_file = os.path.join(folder, f"expected-{path}")
        with open(self.body_file, "wb") as f:
            f.write(body)

    def check(self, proxy, host="bench"):
        headers = {}
        status, body, _ = clients.fetch(proxy.port, "/" + self.path, host=host, headers=headers)
        wrong = [k for k, v in self.headers.items() if headers.get(k) != v]
        if status != 200 or body != self.body or wrong:
            raise RuntimeError(f"{proxy.name}: /{self.path} answered {status} with {len(body)} bytes"
                               f"{', headers differ: ' + ', '.join(wrong) if wrong else ''}")

    def env(self, connection=""):
        return {"ZV_EXPECT_BODY": self.body_file, "ZV_CONNECTION": connection,
                "ZV_EXPECT_HEADERS": "".join(f"{k}: {v}\n" for k, v in self.headers.items())}


def run_wrk(cores, port, path, connections, seconds, expected=None, connection=""):
    """One pinned wrk run. With `expected` (an Expected) every answer is checked by
    check_answers.lua: a wrong one counts as an error like a non-2xx answer or a socket error."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    script, env = [], None
    if expected is not None:
        script = ["-s", CHECKER]
        env = dict(os.environ, **expected.env(connection))
    out = subprocess.run(["taskset", "-c", proxies.cpu_list(cores), "wrk", f"-t{len(cores)}",
                          f"-c{connections}", f"-d{seconds}s", "--latency"] + script +
                         [f"http://127.0.0.1:{port}/{path}"],
                         capture_output=True, text=True, check=True, env=env).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    wrk_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = parse_duration_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if expected is None:  # else the checker counts every answer that is not 200
        errors += int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors += sum(int(g) for g in m.groups()) if m else 0
    first_wrong = ""
    if expected is not None:
        m = re.search(r"checked answers: (\d+), wrong: (\d+), first wrong: (.*)", out)
        if not m:
            errors += 1
            first_wrong = "the answer check did not report"
        else:
            errors += int(m.group(2))
            first_wrong = m.group(3).strip()
    m = re.search(r"latency us: p50 (\d+) p90 (\d+) p99 \d+ p99.9 (\d+) max (\d+) mean (\d+)", out)
    shape = {k: int(v) / 1000 for k, v in zip(("p50", "p90", "p999", "max", "mean"), m.groups())} if m else {}
    return {"rps": rps, "p99": p99, "shape": shape, "requests": requests, "errors": errors,
            "first_wrong": first_wrong, "wrk_cpu": wrk_cpu / seconds / len(cores)}


def med_range(values, fmt):
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}-{fmt(max(values))})"


def shape_line(rows):
    """The latency distribution's shape over rounds (medians of each round's figure, ms)."""
    shapes = [x["shape"] for x in rows if x.get("shape")]
    if not shapes:
        return "latency shape not reported"
    return "latency ms, medians of the rounds: " + ", ".join(
        f"{label} {statistics.median(s[k] for s in shapes):.2f}"
        for k, label in (("mean", "mean"), ("p50", "p50"), ("p90", "p90"), ("p999", "p99.9"),
                         ("max", "max")))


def print_point_table(results, seconds, n, wrk_limit):
    """Prints one point's rows (proxy name -> its rounds' run_wrk results with "cpu" and
    "backend_cpu" added); False when a proxy had wrong answers or socket errors. A proxy against
    which wrk used more than `wrk_limit` of its cores is marked."""
    ok = True
    print(f"  {'proxy':8} {'req/s median (range)':>26} {'p99 ms median (range)':>26} "
          f"{'req/CPU-s':>10} {'proxy CPU':>9} {'wrk CPU':>8} {'backend':>8} {'errors':>6}")
    for name, rs in results.items():
        rps = med_range([x["rps"] for x in rs], lambda v: f"{v:,.0f}")
        p99 = med_range([x["p99"] for x in rs], lambda v: f"{v:.2f}")
        per_cpu = statistics.median(x["requests"] / max(x["cpu"], 0.01) for x in rs)
        proxy_cpu = statistics.median(x["cpu"] / seconds / n for x in rs)
        wrk = max(x["wrk_cpu"] for x in rs)
        bcpu = max(x["backend_cpu"] for x in rs)
        errs = sum(x["errors"] for x in rs)
        print(f"  {name:8} {rps:>26} {p99:>26} {per_cpu:>10,.0f} {proxy_cpu:>8.0%} "
              f"{wrk:>7.0%} {bcpu:>7.0%} {errs:>6}")
        print(f"  {'':8} {shape_line(rs)}")
        if wrk > wrk_limit:
            print(f"  ! wrk used {wrk:.0%} of its cores against {name}: the load generator may "
                  "be the bottleneck, the point is marked")
        if errs:
            firsts = sorted({x["first_wrong"] for x in rs if x["first_wrong"]})
            print(f"  ! {name}: {errs} wrong answers or socket errors"
                  f"{' (' + '; '.join(firsts) + ')' if firsts else ''}: the point FAILS")
            ok = False
    return ok


def throughput_point(args, n, path, connections, work, close=False):
    """One point; False when an answer was wrong (a non-2xx, a socket error, a body or header
    that differs from the back end's). With `close` every request has a connection of its own
    and the peers keep no back-end connection for another request (equal work)."""
    lay = layout(n)
    label = f"N={n} {path} -c{connections}" + (" Connection: close" if close else "")
    if lay is None:
        print(f"\n{label}: skipped, {os.cpu_count()} cores cannot keep wrk (3), the proxy ({n}) "
              "and the back end (2 or more) apart")
        return True
    wrk_cores, proxy_cores, backend_cores = lay
    folder = tempfile.mkdtemp(prefix="zv_rp_bench_", dir=work)
    procs = []
    try:
        backend = proxies.start_backend(os.path.join(folder, "backend"), backend_cores,
                                        {k: v for k, v in FILES.items() if v < 1 << 20})
        procs.append(backend)
        # ClientsPerThread stays at its default (512): the N workers started with the listener
        # (one per core) share the clients. A setting of connections / N would start another
        # worker on the same cores whenever the count goes above it for a moment (with a new
        # connection per request, a finished one still counts until its worker has read the
        # client's end), and that worker stays while connections end at this rate.
        started = []
        for name, start in (("ZvProxy", lambda d: proxies.start_zvproxy(d, proxy_cores, backend.port,
                                                                         args.zvengine)),
                            ("nginx", lambda d: proxies.start_nginx(d, proxy_cores, backend.port,
                                                                     reuse=not close)),
                            ("HAProxy", lambda d: proxies.start_haproxy(d, proxy_cores, backend.port,
                                                                         reuse=not close))):
            d = os.path.join(folder, name)
            os.makedirs(d)
            p = start(d)
            procs.append(p)
            started.append(p)
        expected = Expected(backend.port, path, folder)
        connection = "close" if close else ""
        for p in started:
            expected.check(p)
            run_wrk(wrk_cores, p.port, path, connections, 2, expected, connection)  # warm-up
        results = {p.name: [] for p in started}
        ratios, loads = [], []
        for r in range(args.rounds):
            loads.append(load_average())
            for p in rotated(started, r):
                cpu0, b0 = p.cpu(), backend.cpu()
                res = run_wrk(wrk_cores, p.port, path, connections, args.seconds, expected,
                              connection)
                res["cpu"] = p.cpu() - cpu0
                res["backend_cpu"] = (backend.cpu() - b0) / args.seconds / len(backend_cores)
                results[p.name].append(res)
            zv = results["ZvProxy"][-1]["rps"]
            ratios.append(zv / max(results["nginx"][-1]["rps"], results["HAProxy"][-1]["rps"]))
        print(f"\n{label}: proxy cores {proxies.cpu_list(proxy_cores)}, wrk cores "
              f"{proxies.cpu_list(wrk_cores)}, back end cores {proxies.cpu_list(backend_cores)}; "
              f"{args.rounds} rounds of {args.seconds} s in rotating order; load average "
              f"{med_range(loads, lambda v: f'{v:.1f}')}")
        ok = print_point_table(results, args.seconds, n, wrk_limit=0.8)
        better = max(("nginx", "HAProxy"), key=lambda k: statistics.median(x["rps"] for x in results[k]))
        zp99 = statistics.median(x["p99"] for x in results["ZvProxy"])
        bp99 = min(statistics.median(x["p99"] for x in results[k]) for k in ("nginx", "HAProxy"))
        print(f"  ZvProxy / better peer ({better}) req/s, per round: "
              f"{med_range(ratios, lambda v: f'{v:.2f}')}; p99 {zp99:.2f} ms vs best peer "
              f"{bp99:.2f} ms ({'met' if zp99 <= bp99 else 'NOT met'})")
        return ok
    finally:
        for p in reversed(procs):
            p.stop()


def memory_checks(args, work):
    lay = layout(2)
    if lay is None:
        print("\nmemory: skipped, too few cores")
        return
    wrk_cores, proxy_cores, backend_cores = lay
    own_cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, wrk_cores)
    folder = tempfile.mkdtemp(prefix="zv_rp_mem_", dir=work)
    procs = []
    try:
        backend = proxies.start_backend(os.path.join(folder, "backend"), backend_cores, FILES)
        procs.append(backend)
        print(f"\nMemory (proxy cores {proxies.cpu_list(proxy_cores)}, load average {load_average():.1f})")
        print(f"  {'proxy':8} {'1 GB slow download: RSS growth':>32} {'idle conns':>10} "
              f"{'RSS in all':>12} {'growth':>10} {'per conn':>9}")
        sources = iter(f"127.0.0.{i}" for i in range(2, 250))
        for name, start in (("ZvProxy", lambda d: proxies.start_zvproxy(d, proxy_cores, backend.port,
                                                                         args.zvengine)),
                            ("nginx", lambda d: proxies.start_nginx(d, proxy_cores, backend.port)),
                            ("HAProxy", lambda d: proxies.start_haproxy(d, proxy_cores, backend.port))):
            d = os.path.join(folder, name)
            os.makedirs(d)
            p = start(d)
            procs.append(p)
            clients.fetch(p.port, "/1k.bin")
            base = p.rss()
            peak = [base]
            got, length = clients.slow_download(p.port, "/1g.bin", args.slow_rate, next(sources),
                                                on_tick=lambda: peak.append(p.rss()))
            if got != length:
                raise RuntimeError(f"{name}: slow download ended at {got} of {length} bytes")
            growth = (max(peak) - base) / 1024
            before = p.rss()
            # HAProxy reserves two descriptors per connection, a ZvProxy listener takes at most
            # 4,800 clients: each holds what its limit allows.
            count = args.idle
            if name == "HAProxy":
                count = min(args.idle, proxies.HAPROXY_MAXCONN - 100)
            elif name == "ZvProxy":
                count = min(args.idle, ZV_LISTENER_CLIENTS - 100)
            held, refused = clients.hold_idle(p.port, count, next(sources), "/1k.bin")
            time.sleep(1)  # let the proxy settle its per-connection buffers
            after = p.rss()
            kept = len(held)
            for s in held:
                s.close()
            print(f"  {name:8} {growth:>29.1f} MB {kept:>10} {after / 1024:>9.1f} MB "
                  f"{(after - before) / 1024:>7.1f} MB {(after - before) * 1024 / max(kept, 1):>7.0f} B")
            if 0 < kept < args.idle:
                projected = (before + (after - before) * args.idle / kept) / 1024
                print(f"    {args.idle:,} connections at that rate: {projected:.1f} MB in all")
            if refused:
                print(f"  ! {name}: {count - kept} of {count} connections were not answered 200 "
                      f"({', '.join(f'{k}: {v}' for k, v in refused.items())})")
            p.stop()
            procs.remove(p)
        print("  goals: slow download growth < 16 MB; 10,000 idle connections < 100 MB in all")
    finally:
        for p in reversed(procs):
            p.stop()
        os.sched_setaffinity(0, own_cores)


def under_load_check(args, work):
    lay = layout(2)
    if lay is None:
        print("\nunder load: skipped, too few cores")
        return True
    wrk_cores, proxy_cores, backend_cores = lay
    folder = tempfile.mkdtemp(prefix="zv_rp_load_", dir=work)
    own_cores = os.sched_getaffinity(0)
    procs = []
    ok = True
    try:
        backend = proxies.start_backend(os.path.join(folder, "backend"), backend_cores,
                                        {"1k.bin": 1024})
        procs.append(backend)
        d = os.path.join(folder, "ZvProxy")
        os.makedirs(d)
        zv = proxies.start_zvproxy(d, proxy_cores, backend.port, args.zvengine)
        procs.append(zv)
        os.sched_setaffinity(0, wrk_cores)
        # One listener takes at most 4,800 clients: the idle ones leave room for the slow ones and
        # the checks.
        idle = min(args.idle, ZV_LISTENER_CLIENTS - args.slowloris - 100)
        held, refused = clients.hold_idle(zv.port, idle, "127.0.1.2", "/1k.bin")
        if refused:
            print(f"  ! {idle - len(held)} of {idle} idle connections were not answered "
                  f"200 ({', '.join(f'{k}: {v}' for k, v in refused.items())})")
        slow = clients.Slowloris(zv.port, args.slowloris, "127.0.1.3")
        slow.start()
        slow.ready.wait(60)
        worst_request = worst_admin = 0.0
        failures = []
        checks_end = time.monotonic() + args.load_seconds
        while time.monotonic() < checks_end:
            try:
                status, _, t = clients.fetch(zv.port, "/1k.bin", limit=5)
                worst_request = max(worst_request, t)
                if status != 200:
                    failures.append(f"request answered {status}")
            except OSError as e:
                failures.append(f"request: {e}")
            t0 = time.monotonic()
            out = subprocess.run(["curl", "-s", "--max-time", "5", "-H", "Content-Type: text/xml",
                                  "--data-binary", ADMIN_CHECK, f"http://127.0.0.1:{zv.admin_port}/"],
                                 capture_output=True, text=True)
            worst_admin = max(worst_admin, time.monotonic() - t0)
            if out.returncode != 0 or "<message>" not in out.stdout:
                failures.append(f"admin command: curl {out.returncode} {out.stdout[:80]!r}")
            time.sleep(1)
        slow.stop_flag.set()
        slow.join(30)
        closed = sorted(slow.closed_after)
        for s in held:
            s.close()
        print(f"\nUnder load (ZvProxy on cores {proxies.cpu_list(proxy_cores)}, load average "
              f"{load_average():.1f}): {idle} idle keep-alive + {args.slowloris} slowloris "
              f"clients (a header line every 10 s), checks for {args.load_seconds} s")
        print(f"  slowest normal request {worst_request * 1000:.0f} ms, slowest admin command "
              f"{worst_admin * 1000:.0f} ms (goal < 1000 ms)")
        if closed:
            print(f"  slow clients closed by the site: {len(closed)} of {args.slowloris}, after "
                  f"{closed[0]:.1f}-{closed[-1]:.1f} s (median {statistics.median(closed):.1f} s)")
        else:
            print(f"  slow clients closed by the site: none of {args.slowloris}")
        ok = (not failures and not refused and worst_request < 1 and worst_admin < 1 and len(closed) == args.slowloris)
        for f in failures[:5]:
            print(f"  failure: {f}")
        print(f"  under-load goal: {'met' if ok else 'NOT met'}")
    finally:
        for p in reversed(procs):
            p.stop()
        os.sched_setaffinity(0, own_cores)
    return ok


SYSCALLS = ("raw_syscalls:sys_enter", "syscalls:sys_enter_recvfrom", "syscalls:sys_enter_sendto",
            "syscalls:sys_enter_read", "syscalls:sys_enter_write", "syscalls:sys_enter_readv",
            "syscalls:sys_enter_writev", "syscalls:sys_enter_epoll_wait", "syscalls:sys_enter_epoll_ctl",
            "syscalls:sys_enter_futex")


def syscall_profile(args, work):
    """System calls per request of each proxy (perf stat on its process tree), N = 1, 1 KiB."""
    lay = layout(1)
    if lay is None or subprocess.run(["perf", "stat", "-e", SYSCALLS[0], "true"],
                                     capture_output=True).returncode != 0:
        print("\nsystem calls: skipped (perf cannot count system calls here)")
        return
    wrk_cores, proxy_cores, backend_cores = lay
    folder = tempfile.mkdtemp(prefix="zv_rp_sys_", dir=work)
    procs = []
    try:
        backend = proxies.start_backend(os.path.join(folder, "backend"), backend_cores, {"1k.bin": 1024})
        procs.append(backend)
        print(f"\nSystem calls per request (N=1, 1k.bin, -c64, load average {load_average():.1f})")
        names = [e.split(":sys_enter_")[-1] if "sys_enter_" in e else "all" for e in SYSCALLS]
        print("  " + f"{'proxy':8}" + "".join(f"{n:>11}" for n in names))
        for name, start in (("ZvProxy", lambda d: proxies.start_zvproxy(d, proxy_cores, backend.port,
                                                                         args.zvengine, 64)),
                            ("nginx", lambda d: proxies.start_nginx(d, proxy_cores, backend.port)),
                            ("HAProxy", lambda d: proxies.start_haproxy(d, proxy_cores, backend.port))):
            d = os.path.join(folder, name)
            os.makedirs(d)
            p = start(d)
            procs.append(p)
            run_wrk(wrk_cores, p.port, "1k.bin", 64, 2)
            pids = ",".join(str(x) for x in proxies.process_tree(p.pid))
            stat = subprocess.Popen(["perf", "stat", "-x", ",", "-p", pids] +
                                    sum((["-e", e] for e in SYSCALLS), []),
                                    stderr=subprocess.PIPE, text=True)
            res = run_wrk(wrk_cores, p.port, "1k.bin", 64, 5)
            stat.send_signal(2)
            counts = {}
            for line in stat.communicate()[1].splitlines():
                f = line.split(",")
                if len(f) > 2 and f[2] in SYSCALLS and f[0].isdigit():
                    counts[f[2]] = int(f[0])
            print("  " + f"{name:8}" + "".join(f"{counts.get(e, 0) / res['requests']:>11.2f}" for e in SYSCALLS))
            p.stop()
            procs.remove(p)
    finally:
        for p in reversed(procs):
            p.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zvengine")
    ap.add_argument("--part", default="all", choices=["throughput", "memory", "load", "syscalls", "all"])
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("ZV_BENCH_SECONDS", 10)))
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("ZV_BENCH_ROUNDS", 3)))
    ap.add_argument("--points", default=os.environ.get(
        "ZV_BENCH_POINTS", "1:1k:64,1:64k:64,2:1k:64,2:64k:64,2:1k:1000,2:64k:1000,1:1k:64:close"),
        help="N:SIZE:CLIENTS[:close], comma-separated")
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--slowloris", type=int, default=1000)
    ap.add_argument("--load-seconds", type=int, default=20)
    ap.add_argument("--slow-rate", type=float, default=100e6, help="slow client, bytes/s")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 200000), hard))
    work = tempfile.mkdtemp(prefix="zv_rp_")
    os.chmod(work, 0o755)
    ok = True
    try:
        print(f"reverse_proxy: {os.cpu_count()} cores, load average {load_average():.1f}; "
              "only interleaved ratios count on a shared machine")
        if args.part in ("throughput", "all"):
            for point in args.points.split(","):
                n, size, c, *mode = point.split(":")
                ok = throughput_point(args, int(n), f"{size}.bin", int(c), work,
                                      close=mode == ["close"]) and ok
        if args.part in ("syscalls", "all"):
            syscall_profile(args, work)
        if args.part in ("memory", "all"):
            memory_checks(args, work)
        if args.part in ("load", "all"):
            ok = under_load_check(args, work) and ok
    finally:
        subprocess.run(["rm", "-rf", work])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
