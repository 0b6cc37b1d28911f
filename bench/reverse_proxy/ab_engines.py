#!/usr/bin/env python3
"""Two zvengine binaries (say, before and after a change) as the same reverse proxy, one after the
other on the same pinned cores, in front of one nginx back end, rounds interleaved (A B B A ...):
for a quick before/after figure of one change. Every answer is checked as in
reverse_proxy_bench.py. Reported per binary: req/s, requests per engine CPU-second and wrk's p99 (median with
the range of the rounds) and the load average during the rounds.
The cores are those the script may use (run it under `taskset -c 2-7` to keep cores 0-1 free):
wrk on the first 3 (W), the engine on the next N, the back end on up to 4 more.
Usage: ab_engines.py ZVENGINE_A ZVENGINE_B [--rounds R] [--seconds S] [--path 1k.bin]
       [--connections C] [--cores N] [--wrk-cores W] [--proxy-cores 0,1] [--close] [--restart] [--cache]
       [--site-keys "Key=value;..."]
With --cache the site's cache tiers are on and the back end's answers may be kept an hour: after
the warm-up every answer is a cache hit (the back end then needs one core).
With --close wrk sends "Connection: close": a new connection per request.
With --restart each round runs on freshly started engines (for effects that depend on how a
process's heap happened to be laid out, which one long run would show in one state only)."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxies  # noqa: E402
from reverse_proxy_bench import FILES, Expected, layout, load_average, run_wrk, shape_line  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engine_a")
    ap.add_argument("engine_b")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--path", default="1k.bin")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--cores", type=int, default=1, help="the engine's cores (N)")
    ap.add_argument("--proxy-cores", default="",
                    help="the proxy's cores (\"0,1\"): wrk and the back end take the others")
    ap.add_argument("--wrk-cores", type=int, default=3)
    ap.add_argument("--close", action="store_true", help="a new connection per request")
    ap.add_argument("--cache", action="store_true", help="cache hits: the site's cache tiers on")
    ap.add_argument("--restart", action="store_true", help="fresh engines every round")
    ap.add_argument("--site-keys", default="",
                    help="more keys of the site's [HTTPServerData], ';'-separated")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    lay = layout(args.cores, wrk_cores=args.wrk_cores, backend_min=1 if args.cache else 2,
                 proxy_cores=args.proxy_cores)
    if lay is None:
        print("too few cores to keep wrk, the engine and the back end apart")
        return 1
    wrk_cores, engine_cores, backend_cores = lay
    connection = "close" if args.close else ""
    work = tempfile.mkdtemp(prefix="zv_ab_")
    os.chmod(work, 0o755)
    procs, ok = [], True
    try:
        backend = proxies.start_backend(os.path.join(work, "backend"), backend_cores,
                                        {k: v for k, v in FILES.items() if v < 1 << 20},
                                        cache_seconds=3600 if args.cache else None)
        procs.append(backend)
        expected = Expected(backend.port, args.path, work)
        engines = []

        def start_engines(r):
            for p in engines:
                p.stop()
                procs.remove(p)
            engines.clear()
            for name, binary in (("A", args.engine_a), ("B", args.engine_b)):
                d = os.path.join(work, f"{name}{r}")
                os.makedirs(d)
                # ClientsPerThread at its default, as in reverse_proxy_bench.py.
                p = proxies.start_zvproxy(d, engine_cores, backend.port, binary,
                                          extra_general="".join(k + "\n" for k in args.site_keys.split(";") if k),
                                          cache=args.cache)
                p.name = name
                procs.append(p)
                engines.append(p)
            for p in engines:
                expected.check(p)
                run_wrk(wrk_cores, p.port, args.path, args.connections, 2, expected,
                        connection)  # warm-up

        results = {"A": [], "B": []}
        loads = []
        for r in range(args.rounds):
            if r == 0 or args.restart:
                start_engines(r)
            for p in (engines if r % 2 == 0 else list(reversed(engines))):
                loads.append(load_average())
                cpu0 = p.cpu()
                res = run_wrk(wrk_cores, p.port, args.path, args.connections, args.seconds, expected,
                              connection)
                res["cpu"] = p.cpu() - cpu0
                results[p.name].append(res)
                if res["errors"]:
                    print(f"  ! {p.name}: {res['errors']} wrong answers or errors {res['first_wrong']}")
                    ok = False
        print(f"{args.path} -c{args.connections}{' Connection: close' if args.close else ''}: engine cores {proxies.cpu_list(engine_cores)}, wrk "
              f"cores {proxies.cpu_list(wrk_cores)}, back end cores "
              f"{proxies.cpu_list(backend_cores)}; {args.rounds} rounds of {args.seconds} s (A B B A "
              f"...); load average {statistics.median(loads):.1f} ({min(loads):.1f}-{max(loads):.1f})")

        def fig(values):
            return f"{statistics.median(values):,.0f} ({min(values):,.0f}-{max(values):,.0f})"

        for name, binary in (("A", args.engine_a), ("B", args.engine_b)):
            rows = results[name]
            per_cpu = [x["requests"] / x["cpu"] for x in rows if x["cpu"] > 0]
            wrk_cpu = max(x["wrk_cpu"] for x in rows)
            rounds = " ".join(f"{x['requests'] / x['cpu']:,.0f}" for x in rows if x["cpu"] > 0)
            print(f"  {name} {binary}\n    req per CPU-s by round: {rounds}")
            print(f"    req/s {fig([x['rps'] for x in rows])}; req per CPU-s "
                  f"{fig(per_cpu)}; p99 ms {statistics.median(x['p99'] for x in rows):.2f} "
                  f"({min(x['p99'] for x in rows):.2f}-{max(x['p99'] for x in rows):.2f}); engine CPU {statistics.median(x['cpu'] for x in rows) / args.seconds / args.cores:.0%}"
                  f" of its cores; wrk at most {wrk_cpu:.0%} of its cores")
            print(f"    {shape_line(rows)}")
        a = [x["requests"] / x["cpu"] for x in results["A"]]
        b = [x["requests"] / x["cpu"] for x in results["B"]]
        ratios = [y / x for x, y in zip(a, b)]
        print(f"  B / A req per CPU-s, per round: {statistics.median(ratios):.3f} "
              f"({min(ratios):.3f}-{max(ratios):.3f})")
    finally:
        for p in reversed(procs):
            p.stop()
        subprocess.run(["rm", "-rf", work])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
