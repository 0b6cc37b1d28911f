#!/usr/bin/env python3
"""The engine's socket layer beside a plain epoll server doing the same work (a fixed HTTP
keep-alive answer), see bench/README.md. Each server is pinned to 1, then 2 cores (that many
workers), wrk to two other cores; rounds interleave the servers; medians with ranges of
requests/s, p99 and requests per server CPU-second.

Usage: compare.py BUILD_FOLDER  (environment: BENCH_SECONDS per round, default 5;
BENCH_ROUNDS per server, default 3; BENCH_CONNECTIONS, default 64)
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import loadbench as lb  # noqa: E402


def start(server, mode, workers, cpus):
    proc = subprocess.Popen(["taskset", "-c", cpus, server, mode, str(workers)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("PORT"):
        proc.kill()
        raise RuntimeError(f"{mode} server did not start")
    return proc, int(line.split()[1])


def main():
    build = sys.argv[1]
    seconds = int(os.environ.get("BENCH_SECONDS", "5"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    connections = int(os.environ.get("BENCH_CONNECTIONS", "64"))
    server = lb.find_built(build, "zv_sockets_bench_server")
    if not server:
        print("sockets bench: zv_sockets_bench_server not built, skipped")
        return
    for tool in ("wrk", "taskset"):
        if not lb.have(tool):
            print(f"sockets bench: {tool} missing, skipped")
            return
    print(f"{seconds} s per round, {rounds} rounds per server, interleaved; median [min-max]; "
          f"wrk -t2 -c{connections} keep-alive")
    print(f"{'cores':>5} {'layer req/s':>22} {'epoll req/s':>22} {'ratio':>5} {'layer p99 ms':>18} "
          f"{'epoll p99 ms':>18} {'layer req/CPU-s':>22} {'epoll req/CPU-s':>22} {'ratio':>5}")
    for workers in (1, 2):
        cores = lb.cores_for(workers)
        if cores is None:
            print(f"{workers} core(s): skipped, too few cores to pin the server and wrk apart")
            continue
        server_cpus, wrk_cpus = cores
        procs = {}
        try:
            for mode in ("layer", "reference"):
                procs[mode] = start(server, mode, workers, server_cpus)
            for mode, (_, port) in procs.items():  # warm-up, not counted
                lb.wrk(f"http://127.0.0.1:{port}/", wrk_cpus, 1, connections)
            results = {"layer": [], "reference": []}
            for mode in lb.interleaved(["layer", "reference"], rounds):
                proc, port = procs[mode]
                results[mode].append(lb.measure(proc.pid, f"http://127.0.0.1:{port}/", wrk_cpus,
                                                seconds, connections))
            get = lambda mode, k: [r[k] for r in results[mode]]  # noqa: E731
            ratio = lb.median(get("layer", "rps")) / max(lb.median(get("reference", "rps")), 1e-9)
            cpu_ratio = (lb.median(get("layer", "req_per_cpu_s")) /
                         max(lb.median(get("reference", "req_per_cpu_s")), 1e-9))
            print(f"{workers:>5} {lb.summary(get('layer', 'rps')):>22} "
                  f"{lb.summary(get('reference', 'rps')):>22} {ratio:5.2f} "
                  f"{lb.summary(get('layer', 'p99_ms')):>18} {lb.summary(get('reference', 'p99_ms')):>18} "
                  f"{lb.summary(get('layer', 'req_per_cpu_s')):>22} "
                  f"{lb.summary(get('reference', 'req_per_cpu_s')):>22} {cpu_ratio:5.2f}")
        finally:
            for proc, _ in procs.values():
                proc.stdin.close()
            for proc, _ in procs.values():
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
    print("(server cores and wrk cores apart; core 0 left to the system)")


if __name__ == "__main__":
    main()
