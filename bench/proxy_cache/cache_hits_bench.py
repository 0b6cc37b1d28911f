#!/usr/bin/env python3
"""Cache hits: ZvProxy (a site with its RAM and disk tiers on) and Varnish (malloc storage), each
pinned to the same N cores, both in front of one nginx back end whose answers may be cached for
an hour; wrk on cores of its own asks one object again and again (1 KiB, then 64 KiB), the two
caches taking turns round by round. Reported: requests/s and requests per CPU-second (median and
range), p99, and how many requests of the object reached the back end (one per cache expected).
Usage: cache_hits_bench.py ZVENGINE [--rounds N] [--seconds S] [--cores N] [--wrk-cores N]"""
import argparse
import os
import statistics
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "reverse_proxy"))
import proxies  # noqa: E402
from reverse_proxy_bench import Expected, layout, load_average, med_range, run_wrk  # noqa: E402

FILES = {"1k.bin": 1024, "64k.bin": 65536}


def backend_requests(log, path):
    with open(log) as f:
        return sum(1 for line in f if f"GET /{path} " in line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zvengine")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--wrk-cores", type=int, default=4)
    args = parser.parse_args()
    # wrk checks every answer: four cores keep it from being the bottleneck at 64 KiB, or more
    # when the caches outrun it. The back end, asked once per object and cache, needs one core.
    lay = layout(args.cores, wrk_cores=args.wrk_cores, backend_min=1)
    if lay is None:
        print(f"proxy_cache: {os.cpu_count()} cores cannot keep wrk, the caches and the back end "
              "apart, skipped")
        return 0
    wrk_cores, cache_cores, backend_cores = lay
    folder = tempfile.mkdtemp(prefix="zv_cache_bench_")
    procs = []
    try:
        log = os.path.join(folder, "backend-access.log")
        backend = proxies.start_backend(os.path.join(folder, "backend"), backend_cores,
                                        FILES, cache_seconds=3600,
                                        access_log=log)
        procs.append(backend)
        caches = []
        for name, start in (
                ("ZvProxy", lambda d: proxies.start_zvproxy(d, cache_cores, backend.port, args.zvengine,
                                                            max(1, args.connections // args.cores),
                                                            cache=True)),
                ("Varnish", lambda d: proxies.start_varnish(d, cache_cores, backend.port))):
            d = os.path.join(folder, name)
            os.makedirs(d)
            p = start(d)
            procs.append(p)
            caches.append(p)
        ok = True
        for path, size in FILES.items():
            expected = Expected(backend.port, path, folder)
            for p in caches:
                # The Host of wrk's requests: both caches key on it.
                expected.check(p, host=f"127.0.0.1:{p.port}")
                run_wrk(wrk_cores, p.port, path, args.connections, 2, expected)  # warm-up
            results = {p.name: [] for p in caches}
            ratios, loads = [], []
            for r in range(args.rounds):
                loads.append(load_average())
                order = caches if r % 2 == 0 else list(reversed(caches))
                for p in order:
                    cpu0 = p.cpu()
                    res = run_wrk(wrk_cores, p.port, path, args.connections, args.seconds, expected)
                    res["cpu"] = p.cpu() - cpu0
                    results[p.name].append(res)
                ratios.append(results["ZvProxy"][-1]["rps"] / results["Varnish"][-1]["rps"])
            print(f"\n/{path} ({size} bytes): cache cores {proxies.cpu_list(cache_cores)}, wrk cores "
                  f"{proxies.cpu_list(wrk_cores)}, back end cores {proxies.cpu_list(backend_cores)}; "
                  f"{args.rounds} interleaved rounds of {args.seconds} s, -c{args.connections}; "
                  f"load average {med_range(loads, lambda v: f'{v:.1f}')}")
            print(f"  {'cache':8} {'req/s median (range)':>26} {'req/CPU-s median (range)':>28} "
                  f"{'p99 ms':>7} {'wrk CPU':>8} {'errors':>6}")
            for name, rs in results.items():
                rps = med_range([x["rps"] for x in rs], lambda v: f"{v:,.0f}")
                per_cpu = med_range([x["requests"] / max(x["cpu"], 0.01) for x in rs],
                                    lambda v: f"{v:,.0f}")
                p99 = statistics.median(x["p99"] for x in rs)
                errs = sum(x["errors"] for x in rs)
                wrk = max(x["wrk_cpu"] for x in rs)
                print(f"  {name:8} {rps:>26} {per_cpu:>28} {p99:>7.2f} {wrk:>7.0%} {errs:>6}")
                if wrk > 0.8:
                    print(f"  ! wrk used {wrk:.0%} of its cores against {name}: the point is marked")
                if errs:
                    firsts = sorted({x["first_wrong"] for x in rs if x["first_wrong"]})
                    print(f"  ! {name}: {errs} wrong answers or socket errors"
                          f"{' (' + '; '.join(firsts) + ')' if firsts else ''}: the point FAILS")
                    ok = False
            print(f"  ZvProxy / Varnish req/s, per round: {med_range(ratios, lambda v: f'{v:.2f}')}")
            # Less the harness's own request for the expected answer.
            print(f"  back-end requests for /{path}: {backend_requests(log, path) - 1} "
                  f"(one per cache expected: {len(caches)})")
        return 0 if ok else 1
    finally:
        for p in reversed(procs):
            p.stop()


if __name__ == "__main__":
    sys.exit(main())
