#!/usr/bin/env python3
"""How a proxy's threads share its cores under keep-alive load: one proxy (a zvengine binary or
"nginx") laid out as ab_engines.py lays it out (wrk on the first W cores, the proxy on the next
N, the nginx back end on the rest; run under `taskset -c 2-7`), under `wrk -cC` with every
answer checked, while `perf record` takes the scheduler's switches and wake-ups and the proxy's
`epoll_wait` calls on the proxy's cores. Reported for the measured run:
- every thread of the proxy with its CPU time and voluntary / involuntary switches (/proc);
- each proxy core's time by thread, the idle task included;
- per busy thread: waits, events per wait, the pass (epoll_wait exit to next entry) and the time
  asleep in epoll_wait;
- what a worker waited behind when it was runnable but not running (pre-empted, or woken and
  not yet on a core), and the part of that wait during which another proxy core was idle (two
  workers on one core while a core of theirs idles: what the load balancer ends at its next pass);
- wrk's latency shape.
Usage (as root): core_sharing.py ZVENGINE|nginx [--cores N] [--wrk-cores W] [--seconds S]
       [--connections C] [--path 1k.bin] [--keep DIR]"""
import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxies  # noqa: E402
from reverse_proxy_bench import FILES, Expected, layout, load_average, run_wrk  # noqa: E402

LINE = re.compile(r"^\s*(.+?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$")
SWITCH = re.compile(r"prev_comm=(.*) prev_pid=(\d+) prev_prio=\d+ prev_state=(\S+) ==> "
                    r"next_comm=(.*) next_pid=(\d+)")
WAKE = re.compile(r"comm=(.*) pid=(\d+) prio=\d+ target_cpu=(\d+)")


def thread_times(pid):
    """tid -> (user + system ticks, voluntary, involuntary switches) of every thread of pid."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            out[int(tid)] = (int(fields[11]) + int(fields[12]),
                             int(status["voluntary_ctxt_switches"]),
                             int(status["nonvoluntary_ctxt_switches"]))
        except (OSError, KeyError, IndexError):
            pass
    return out


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else 0.0


def analyse(data, cores, proxy_tids):
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,cpu,time,event,trace"],
                         capture_output=True, text=True).stdout
    on_cpu = collections.defaultdict(float)  # (cpu, name) -> s
    current = {}  # cpu -> (tid, name, since)
    entered, exited = {}, {}
    passes, sleeps, events = (collections.defaultdict(list) for _ in range(3))
    waiting = {}  # worker tid -> (cpu, cause)
    waited = collections.defaultdict(lambda: [0, 0.0, 0.0, 0])  # cause -> n, s, s other idle, >2 ms
    episode = {}
    last = first = None
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        comm, tid, cpu, t, ev, trace = (m.group(1), int(m.group(2)), int(m.group(3)),
                                         float(m.group(4)), m.group(5), m.group(6))
        first = t if first is None else first
        if last is not None:
            for w, (c, _) in waiting.items():
                others_idle = any(current.get(o, (None,))[0] == 0 for o in cores if o != c)
                total, idle = episode.get(w, (0.0, 0.0))
                episode[w] = (total + t - last, idle + (t - last if others_idle else 0.0))
        last = t
        if ev == "sched:sched_switch":
            s = SWITCH.search(trace)
            prev, state, nxt_name, nxt = int(s.group(2)), s.group(3), s.group(4), int(s.group(5))
            if cpu in current:
                ptid, pname, since = current[cpu]
                on_cpu[(cpu, pname if ptid not in proxy_tids else f"{pname}/{ptid}")] += t - since
            current[cpu] = (nxt, nxt_name, t)
            if prev in proxy_tids and state.startswith("R"):
                waiting[prev] = (cpu, "pre-empted by " + ("a thread of the proxy" if nxt in proxy_tids
                                                         else re.sub(r"/\d+$", "/N", nxt_name)))
            if nxt in proxy_tids and nxt in waiting:
                _, cause = waiting.pop(nxt)
                total, idle = episode.pop(nxt, (0.0, 0.0))
                row = waited[cause]
                row[0] += 1
                row[1] += total
                row[2] += idle
                row[3] += idle > 0.002
        elif ev == "sched:sched_wakeup":
            w = WAKE.search(trace)
            if w and int(w.group(2)) in proxy_tids:
                waiting[int(w.group(2))] = (int(w.group(3)), "woken, waiting for a core")
        elif ev == "syscalls:sys_exit_epoll_wait":
            value = trace.strip()
            events[tid].append(int(value, 16) if value.startswith("0x") else int(value))
            if tid in entered:
                sleeps[tid].append(t - entered[tid])
            exited[tid] = t
        elif ev == "syscalls:sys_enter_epoll_wait":
            if tid in exited:
                passes[tid].append(t - exited[tid])
            entered[tid] = t
    span = (last - first) if first is not None else 0.0
    print(f"  perf span {span:.2f} s")
    for cpu in cores:
        rows = sorted(((v, name) for (c, name), v in on_cpu.items() if c == cpu), reverse=True)
        print(f"  core {cpu}: " + ", ".join(f"{name} {v * 1e3:.0f} ms" for v, name in rows[:8]))
    for tid in sorted(t for t in events if t in proxy_tids and len(events[t]) >= 50):
        e, p, s = events[tid], passes[tid], sleeps[tid]
        print(f"  thread {tid}: waits {len(e)}, events {sum(e)}, per wait {statistics.mean(e):.1f} "
              f"(p50 {quantile(e, .5)}, max {max(e)}); pass ms p50 {quantile(p, .5) * 1e3:.3f} "
              f"p90 {quantile(p, .9) * 1e3:.3f} p99 {quantile(p, .99) * 1e3:.3f} max {max(p) * 1e3:.2f}; "
              f"asleep {sum(s) * 1e3:.0f} ms")
    print("  runnable and not running (a proxy thread): times, ms in all, ms while another proxy "
          "core idled, of these waits over 2 ms")
    for cause, (n, total, idle, long_) in sorted(waited.items(), key=lambda kv: -kv[1][1]):
        print(f"    {cause}: {n}, {total * 1e3:.1f}, {idle * 1e3:.1f}, {long_}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("proxy", help="a zvengine binary, or nginx")
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--wrk-cores", type=int, default=2)
    ap.add_argument("--seconds", type=int, default=6)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--path", default="1k.bin")
    ap.add_argument("--keep", default="", help="folder to keep perf's data in")
    args = ap.parse_args()
    lay = layout(args.cores, wrk_cores=args.wrk_cores)
    if lay is None:
        sys.exit("too few cores to keep wrk, the proxy and the back end apart")
    wrk_cores, proxy_cores, backend_cores = lay
    work = tempfile.mkdtemp(prefix="zv_cores_")
    keep = args.keep or work
    os.makedirs(keep, exist_ok=True)
    os.chmod(work, 0o755)
    data = os.path.join(keep, "sched.data")
    small = {name: size for name, size in FILES.items() if size < 1 << 20}
    procs = [proxies.start_backend(os.path.join(work, "backend"), backend_cores, small)]
    try:
        expected = Expected(procs[0].port, args.path, work)
        folder = os.path.join(work, "proxy")
        os.makedirs(folder)
        if args.proxy == "nginx":
            p = proxies.start_nginx(folder, proxy_cores, procs[0].port)
        else:
            p = proxies.start_zvproxy(folder, proxy_cores, procs[0].port, args.proxy)
        procs.append(p)
        expected.check(p)
        run_wrk(wrk_cores, p.port, args.path, args.connections, 2, expected)  # warm-up
        children = subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True)
        pids = [p.pid] + [int(x) for x in children.stdout.split()]
        before = {pid: thread_times(pid) for pid in pids}
        rec = subprocess.Popen(["perf", "record", "-q", "-o", data, "-C",
                                proxies.cpu_list(proxy_cores), "-e",
                                "sched:sched_switch,sched:sched_wakeup,"
                                "syscalls:sys_enter_epoll_wait,syscalls:sys_exit_epoll_wait",
                                "--", "sleep", str(max(1, args.seconds - 1))])
        time.sleep(0.3)
        res = run_wrk(wrk_cores, p.port, args.path, args.connections, args.seconds, expected)
        rec.wait()
        after = {pid: thread_times(pid) for pid in pids}
        shape = res["shape"]
        print(f"{args.proxy} on cores {proxies.cpu_list(proxy_cores)}, wrk on "
              f"{proxies.cpu_list(wrk_cores)}, back end on {proxies.cpu_list(backend_cores)}; "
              f"-c{args.connections} {args.path}, {args.seconds} s; load {load_average():.1f}")
        print(f"  req/s {res['rps']:,.0f}, errors {res['errors']}; latency ms mean "
              f"{shape.get('mean', 0):.2f} p50 {shape.get('p50', 0):.2f} p90 {shape.get('p90', 0):.2f} "
              f"p99 {res['p99']:.2f} p99.9 {shape.get('p999', 0):.2f} max {shape.get('max', 0):.2f}")
        tids = set()
        for pid in pids:
            for tid, (ticks, vol, invol) in sorted(after[pid].items()):
                tids.add(tid)
                b = before[pid].get(tid, (0, 0, 0))
                print(f"  thread {tid} (process {pid}): CPU {(ticks - b[0]) / os.sysconf('SC_CLK_TCK'):.2f} s, "
                      f"voluntary switches {vol - b[1]}, involuntary {invol - b[2]}")
        analyse(data, proxy_cores, tids)
        return 1 if res["errors"] else 0
    finally:
        for q in reversed(procs):
            q.stop()


if __name__ == "__main__":
    sys.exit(main())
