#!/usr/bin/env python3
"""User-space instructions per request, counted (not sampled) with callgrind: for before/after
figures of a change that timed rounds cannot resolve, and that do not depend on the machine's load.

Each engine runs in turn (A B A B ...) under `valgrind --tool=callgrind --instr-atstart=no` as the
bench's reverse proxy in front of one nginx back end. Counting is switched on after a warm-up of
wrk, then a counted wrk run follows; the instructions of every thread are divided by the answers
wrk counted. Every answer is checked as in reverse_proxy_bench.py: a run with a wrong answer fails.
With --content-proxy the engine is the forward-proxy bench's content proxy instead (no site; wrk
asks it for the back end's absolute URL, as forward_proxy_bench.py does).

The cores are those the script may use (run it under `taskset -c 2-7`): the engine on the first,
the back end on the next, wrk on the two after.

Usage: count_instructions.py ZVENGINE_A [ZVENGINE_B ...] [--runs 2] [--seconds 10] [--warmup 3]
       [--path 1k.bin] [--connections 64] [--close] [--content-proxy] [--out DIR]
With --close wrk sends "Connection: close": a new connection per request.
The callgrind files stay in --out (NAME.RUN.cg, NAME being A, B, ...), for callgrind_annotate."""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxies  # noqa: E402
from reverse_proxy_bench import FILES, Expected, run_wrk  # noqa: E402


class ProxiedExpected(Expected):
    """The answer to the back end's absolute URL asked of a content proxy."""

    def __init__(self, backend_port, path, folder):
        super().__init__(backend_port, path, folder)
        self.url = f"http://127.0.0.1:{backend_port}/{path}"

    def env(self, connection=""):
        return dict(super().env(connection), ZV_REQUEST_PATH=self.url)


def counted_run(binary, name, run, cores, backend_port, path, connections, seconds, warmup, close,
                expected, out, work, content_proxy):
    wrk_cores, engine_core = cores
    folder = os.path.join(work, f"{name}{run}")
    os.makedirs(folder)
    if content_proxy:
        site_port = proxies.content_proxy_home(folder, per_thread=connections)[0]
    else:
        site_port, _ = proxies.zvproxy_home(folder, backend_port)
    cg = os.path.join(out, f"{name}.{run}.cg")
    for f in glob.glob(cg + "*"):
        os.remove(f)
    # The heap setting the engine would restart itself with is set here: valgrind does not
    # follow a restart.
    p = proxies.Process("ZvProxy", ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                                    f"--callgrind-out-file={cg}", binary],
                        [engine_core], folder,
                        env={"ZV_HOME": folder, "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"},
                        port=site_port)
    connection = "close" if close else ""
    try:
        run_wrk(wrk_cores, site_port, path, connections, warmup, expected, connection)
        subprocess.run(["callgrind_control", "-i", "on", str(p.pid)], check=True,
                       capture_output=True)
        w = run_wrk(wrk_cores, site_port, path, connections, seconds, expected, connection)
        subprocess.run(["callgrind_control", "-i", "off", str(p.pid)], check=True,
                       capture_output=True)
    finally:
        p.stop(limit=60)
    time.sleep(0.5)
    total = 0
    for f in glob.glob(cg + "*"):
        with open(f) as fh:
            for line in fh:
                m = re.match(r"totals:\s+(\d+)", line)
                if m:
                    total += int(m.group(1))
                    break
    return w, total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engines", nargs="+")
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--path", default="1k.bin")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--close", action="store_true")
    ap.add_argument("--content-proxy", action="store_true")
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4:
        print("needs four cores: the engine, the back end and two for wrk")
        return 1
    engine_core, backend_core, wrk_cores = cores[0], cores[1], cores[2:4]
    out = args.out or tempfile.mkdtemp(prefix="zv_count_")
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zv_count_work_")
    os.chmod(work, 0o755)
    backend = proxies.start_backend(os.path.join(work, "backend"), [backend_core],
                                    {k: v for k, v in FILES.items() if v < 1 << 20})
    expected = (ProxiedExpected if args.content_proxy else Expected)(backend.port, args.path, work)
    names = [chr(ord("A") + i) for i in range(len(args.engines))]
    results = {n: [] for n in names}
    failed = False
    try:
        for run in range(args.runs):
            for name, binary in zip(names, args.engines):
                w, total = counted_run(binary, name, run, (wrk_cores, engine_core), backend.port,
                                       args.path, args.connections, args.seconds, args.warmup,
                                       args.close, expected, out, work, args.content_proxy)
                if w["errors"] or not w["requests"] or not total:
                    print(f"{name} run {run}: {w['errors']} wrong answers or errors, "
                          f"{w['requests']} requests, {total} instructions: not counted")
                    failed = True
                    continue
                per = total / w["requests"]
                results[name].append(per)
                print(f"{name} run {run}: {per:,.0f} user instructions per request "
                      f"({w['requests']:,} requests, {total:,} instructions)")
    finally:
        backend.stop()
    for name, binary in zip(names, args.engines):
        figures = " / ".join(f"{v:,.0f}" for v in results[name])
        print(f"{name} = {binary}: {figures}")
    print(f"callgrind files in {out}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
