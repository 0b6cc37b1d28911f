"""Shared parts of the load benchmarks: core pinning, wrk runs, server CPU time, interleaved
rounds and their medians. Used by bench/http_server and bench/sockets.

Fairness rules kept here so every bench follows them:
- the servers and wrk run on separate cores (taskset); a configuration that needs more cores
  than the machine has is skipped with a message, never run on shared cores;
- the compared servers run in interleaved rounds (A B B A A B ...), so drift in the machine's
  load hits both alike; each figure is the median with the range of its rounds;
- beside requests per second, requests per server CPU-second (user + system time of every
  process of the server, from /proc) shows the cost of a request even when the machine is busy.
"""
import os
import re
import shutil
import statistics
import subprocess

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cores_for(server_cores, wrk_threads=2):
    """(server cpu list, wrk cpu list) on distinct cores, or None when the machine is too small.
    Core 0 is left to the system."""
    available = sorted(os.sched_getaffinity(0))
    need = 1 + server_cores + wrk_threads
    if len(available) < need:
        return None
    server = available[1:1 + server_cores]
    wrk = available[1 + server_cores:1 + server_cores + wrk_threads]
    return ",".join(map(str, server)), ",".join(map(str, wrk))


def process_tree(pid):
    """pid and all its descendants (nginx's master and workers)."""
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return pids


def cpu_seconds(pid):
    """User + system CPU seconds of the process tree at pid (all threads)."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / CLK_TCK


def to_ms(text):
    m = re.match(r"([0-9.]+)(us|ms|s)", text)
    if not m:
        return float("nan")
    value = float(m.group(1))
    return {"us": value / 1000, "ms": value, "s": value * 1000}[m.group(2)]


def wrk(url, cpus, seconds, connections=64, threads=2):
    """One pinned wrk run: dict with rps, requests, p99_ms, errors. Every request says
    "Connection: keep-alive": the engine's HTTP framework keeps a connection only when asked."""
    out = subprocess.run(
        ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
         "--latency", "-H", "Connection: keep-alive", url],
        capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    requests = re.search(r"([0-9]+) requests in", out)
    p99 = re.search(r"^\s*99%\s+(\S+)", out, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: ([0-9]+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "requests": int(requests.group(1)) if requests else 0,
        "p99_ms": to_ms(p99.group(1)) if p99 else float("nan"),
        "errors": (int(errors.group(1)) if errors else 0),
        "socket_errors": socket_errors.group(1) if socket_errors else "",
    }


def measure(pid, url, cpus, seconds, connections=64):
    """A wrk run with the server's CPU time over it: adds cpu_s and req_per_cpu_s."""
    before = cpu_seconds(pid)
    result = wrk(url, cpus, seconds, connections)
    used = cpu_seconds(pid) - before
    result["cpu_s"] = used
    result["req_per_cpu_s"] = result["requests"] / used if used > 0 else 0.0
    return result


def interleaved(names, rounds):
    """The order A B B A A B ... for two names (each name `rounds` times)."""
    order = []
    for r in range(rounds):
        order.extend(names if r % 2 == 0 else list(reversed(names)))
    return order


def summary(values):
    """'median [min-max]' of a list of numbers."""
    if not values:
        return "n/a"
    med = statistics.median(values)
    return f"{med:.0f} [{min(values):.0f}-{max(values):.0f}]" if med >= 100 else \
        f"{med:.2f} [{min(values):.2f}-{max(values):.2f}]"


def median(values):
    return statistics.median(values) if values else 0.0


def find_built(build, name):
    """The path of the executable `name` somewhere in the build folder, or None."""
    for root, _, files in os.walk(build):
        if name in files:
            return os.path.join(root, name)
    return None


def have(tool):
    return shutil.which(tool) is not None or os.path.exists(f"/usr/sbin/{tool}")
