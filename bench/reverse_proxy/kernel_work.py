#!/usr/bin/env python3
"""The kernel's work per kept-alive request in ZvProxy, nginx and HAProxy: the three proxies in
front of one nginx back end as reverse_proxy_bench.py lays them out, each in turn under the same
wrk run, in a network namespace of its own (so the TCP counters are this bench's alone).
Counted per request, over the measured part of each run:
- CPU of the proxy's cores from /proc/stat (user, system, softirq: the softirq of a segment sent
  on loopback runs on the sender's core), and the proxy's own user and system time;
- TCP segments from the proxy's sockets (`ss -ti` segs_out, data_segs_out, on the client side
  and the back-end side), and the namespace's TCP counters (/proc/net/snmp, /proc/net/netstat);
- the proxy's context switches, the wake-ups it makes (sched:sched_wakeup in its threads) and
  the IPIs it sends (`perf stat` on its threads);
- with --record, `perf record -g` of the proxy's cores, kernel symbols per request.
Usage (as root, under taskset): kernel_work.py ZVENGINE [--cores N] [--wrk-cores W]
       [--seconds S] [--rounds R] [--path 1k.bin] [--connections C] [--record DIR]
       [--only ZvProxy,nginx,HAProxy] [--zvengine-b ZVENGINE] [--close]
With --close wrk sends "Connection: close" (a new connection per request) and the peers open one
back-end connection per request, as ZvProxy does (nginx without upstream keep-alive, HAProxy with
`http-reuse never`); the socket figures are then those of the few connections alive at the time."""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxies  # noqa: E402
from reverse_proxy_bench import FILES, Expected, layout, load_average, run_wrk  # noqa: E402
from loadbench import process_tree  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
NET_COUNTERS = ("Tcp:OutSegs", "Tcp:InSegs", "TcpExt:DelayedACKs", "TcpExt:TCPPureAcks",
                "TcpExt:TCPHPAcks", "TcpExt:TCPAutoCorking", "TcpExt:TCPRcvCoalesce",
                "TcpExt:TCPBacklogCoalesce", "TcpExt:TCPHPHits", "TcpExt:TCPOrigDataSent",
                "TcpExt:TCPDelivered", "TcpExt:TCPAckCompressed")


def in_own_netns():
    """Runs this script again in a new network namespace with loopback up."""
    if os.environ.get("ZV_KERNEL_WORK_NETNS") == "1":
        return None
    env = dict(os.environ, ZV_KERNEL_WORK_NETNS="1")
    cmd = ("ip link set lo up && exec " + " ".join(
        "'" + a.replace("'", "'\\''") + "'" for a in [sys.executable] + sys.argv))
    return subprocess.run(["unshare", "-n", "sh", "-c", cmd], env=env).returncode


def net_counters():
    values = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        with open(path) as f:
            lines = f.read().splitlines()
        for head, body in zip(lines[0::2], lines[1::2]):
            prefix = head.split(":")[0]
            for k, v in zip(head.split()[1:], body.split()[1:]):
                values[f"{prefix}:{k}"] = int(v)
    return values


def core_ticks(cores):
    """(user+nice, system, softirq, irq, idle) jiffies summed over `cores`."""
    total = [0, 0, 0, 0, 0]
    with open("/proc/stat") as f:
        for line in f:
            name = line.split()[0]
            if name.startswith("cpu") and name != "cpu" and int(name[3:]) in cores:
                v = [int(x) for x in line.split()[1:]]
                for i, x in enumerate((v[0] + v[1], v[2], v[6], v[5], v[3] + v[4])):
                    total[i] += x
    return total


def threads(pid):
    out = []
    for p in process_tree(pid):
        try:
            out.extend(int(t) for t in os.listdir(f"/proc/{p}/task"))
        except OSError:
            pass
    return out


def proc_times(pid):
    """(utime, stime) seconds, (voluntary, involuntary) switches of every thread of the tree."""
    ut = st = vol = inv = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ut += int(fields[11])
            st += int(fields[12])
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches"):
                            vol += int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches"):
                            inv += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return ut / CLK_TCK, st / CLK_TCK, vol, inv


def socket_segs(filter_expr, per):
    """Segments in and out of the sockets `ss` matches, over their life so far, per `per`
    (data_segs_in for the client side: one request a data segment; data_segs_out for the
    back-end side)."""
    out = subprocess.run(["ss", "-tinH", "state", "established", filter_expr],
                         capture_output=True, text=True).stdout
    sums = {}
    for k in ("segs_out", "data_segs_out", "segs_in", "data_segs_in"):
        sums[k] = sum(int(x) for x in re.findall(rf"\b{k}:(\d+)", out))
    return {k: v / max(sums[per], 1) for k, v in sums.items() if k != per}


def socket_options_line(filter_expr):
    """One socket's `ss -tmi` line (buffers, rcv_space, mss, flags) for the report."""
    out = subprocess.run(["ss", "-tmiH", "state", "established", filter_expr],
                         capture_output=True, text=True).stdout.splitlines()
    return " ".join(x.strip() for x in out[:2])


def backend_spread(backend_port):
    """How many back-end connections each back-end process holds, and how many of them moved data
    in the last moment (their last receive under 100 ms ago)."""
    out = subprocess.run(["ss", "-tinpH", "state", "established", f"( sport = :{backend_port} )"],
                         capture_output=True, text=True).stdout
    per = {}
    for line in out.splitlines():
        m = re.search(r"pid=(\d+)", line)
        if m:
            per[m.group(1)] = per.get(m.group(1), 0) + 1
    return "/".join(str(v) for v in sorted(per.values(), reverse=True))


def measure(p, proxy_cores, wrk_cores, backend_port, args, expected, record_dir, tag):
    tids = threads(p.pid)
    row = {}
    with open(f"/proc/{process_tree(p.pid)[-1]}/comm") as f:
        p.proc_comm = f.read().strip()
    perf_out = os.path.join(tempfile.gettempdir(), f"zv_kw_perf_{os.getpid()}.txt")
    perf = subprocess.Popen(["perf", "stat", "-x,", "-o", perf_out, "-e",
                             "task-clock,context-switches,cpu-migrations,page-faults,sched:sched_wakeup,"
                             "ipi:ipi_send_cpu,raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,"
                             "syscalls:sys_enter_epoll_pwait,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_futex,"
                             "syscalls:sys_enter_sched_yield,syscalls:sys_enter_write,syscalls:sys_enter_read",
                             "-t", ",".join(map(str, tids))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    woke = None
    if args.wakeups:
        woke_file = os.path.join(tempfile.gettempdir(), f"zv_kw_wake_{os.getpid()}.data")
        woke = subprocess.Popen(["perf", "record", "-q", "-e", "sched:sched_wakeup", "-C",
                                 proxies.cpu_list(proxy_cores), "-o", woke_file],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rec = None
    if record_dir:
        rec = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "2000", "-C",
                                proxies.cpu_list(proxy_cores), "-o",
                                os.path.join(record_dir, f"{tag}.data")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    client_f = f"( sport = :{p.port} )"
    back_f = f"( dport = :{backend_port} )"
    n0, k0, t0 = net_counters(), core_ticks(proxy_cores), proc_times(p.pid)
    load = load_average()
    seen = {}

    def look():  # the sockets late in the run, while wrk's connections are still open
        time.sleep(args.seconds - 1)
        seen["segs"] = (socket_segs(client_f, "data_segs_in"), socket_segs(back_f, "data_segs_out"))
        seen["opts"] = (socket_options_line(client_f), socket_options_line(back_f))
        seen["spread"] = backend_spread(backend_port)

    looker = threading.Thread(target=look)
    looker.start()
    res = run_wrk(wrk_cores, p.port, args.path, args.connections, args.seconds, expected,
                  "close" if args.close else "")
    n1, k1, t1 = net_counters(), core_ticks(proxy_cores), proc_times(p.pid)
    looker.join()
    perf.send_signal(signal.SIGINT)
    perf.wait()
    n = res["requests"]
    if rec:
        rec.send_signal(signal.SIGINT)
        rec.wait()
        with open(os.path.join(record_dir, f"{tag}.requests"), "w") as f:
            f.write(f"{n}\n")
    if woke:
        woke.send_signal(signal.SIGINT)
        woke.wait()
        out = subprocess.run(["perf", "script", "-i", woke_file, "-F", "comm,trace"],
                             capture_output=True, text=True).stdout
        os.unlink(woke_file)
        for line in out.splitlines():  # "waker  comm=wakee pid=.. prio=.. target_cpu=00N"
            m = re.search(r"^\s*(\S+)\s+comm=(\S+).*target_cpu=(\d+)", line)
            if m:
                waker = "proxy" if m.group(1) == p.proc_comm else m.group(1)
                wakee = "proxy" if m.group(2) == p.proc_comm else m.group(2)
                if waker == "proxy" and wakee != "proxy" or wakee in ("wrk", "nginx"):
                    key = f"wakes {waker}->{wakee}"
                    row[key] = row.get(key, 0) + 1 / n
    row.update({"requests": n, "rps": res["rps"], "errors": res["errors"], "load": load,
           "p99": res["p99"]})
    us = 1e6 / CLK_TCK / n
    for i, k in enumerate(("core user", "core system", "core softirq", "core irq", "core idle")):
        row[k + " us"] = (k1[i] - k0[i]) * us
    row["proc user us"] = (t1[0] - t0[0]) * 1e6 / n
    row["proc system us"] = (t1[1] - t0[1]) * 1e6 / n
    row["voluntary switches"] = (t1[2] - t0[2]) / n
    row["involuntary switches"] = (t1[3] - t0[3]) / n
    for side, segs in zip(("client sockets, per request:", "back-end sockets, per request:"),
                          seen["segs"]):
        for k, v in segs.items():
            row[f"{side} {k}"] = v
    for k in NET_COUNTERS:
        row[k] = (n1.get(k, 0) - n0.get(k, 0)) / n
    try:
        with open(perf_out) as f:
            for line in f:
                parts = line.strip().split(",")
                if len(parts) > 3 and parts[0] and parts[0][0].isdigit():
                    row["perf " + parts[2]] = float(parts[0]) / n
        os.unlink(perf_out)
    except OSError:
        pass
    row["socket options"] = seen["opts"] + ("back-end connections per back-end worker " + seen["spread"],)
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zvengine")
    ap.add_argument("--zvengine-b", default="", help="a second ZvProxy binary, measured as ZvProxyB")
    ap.add_argument("--cores", type=int, default=1)
    ap.add_argument("--wrk-cores", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--path", default="1k.bin")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--record", default="", help="folder for perf record data of each proxy")
    ap.add_argument("--wakeups", action="store_true",
                    help="count the wake-ups made on the proxy's cores by waker and wakee")
    ap.add_argument("--only", default="ZvProxy,nginx,HAProxy")
    ap.add_argument("--close", action="store_true", help="a new connection per request")
    args = ap.parse_args()
    rc = in_own_netns()
    if rc is not None:
        return rc
    sys.stdout.reconfigure(line_buffering=True)
    lay = layout(args.cores, wrk_cores=args.wrk_cores)
    if lay is None:
        print("too few cores")
        return 1
    wrk_cores, proxy_cores, backend_cores = lay
    work = tempfile.mkdtemp(prefix="zv_kw_")
    os.chmod(work, 0o755)
    if args.record:
        os.makedirs(args.record, exist_ok=True)
    procs = []
    try:
        backend = proxies.start_backend(os.path.join(work, "backend"), backend_cores,
                                        {k: v for k, v in FILES.items() if v < 1 << 20})
        procs.append(backend)
        expected = Expected(backend.port, args.path, work)
        reuse = not args.close
        starts = {"ZvProxy": lambda d: proxies.start_zvproxy(d, proxy_cores, backend.port, args.zvengine),
                  "nginx": lambda d: proxies.start_nginx(d, proxy_cores, backend.port, reuse=reuse),
                  "HAProxy": lambda d: proxies.start_haproxy(d, proxy_cores, backend.port, reuse=reuse)}
        if args.zvengine_b:
            starts["ZvProxyB"] = lambda d: proxies.start_zvproxy(d, proxy_cores, backend.port,
                                                                  args.zvengine_b)
        names = [n for n in starts if n in args.only.split(",") or n == "ZvProxyB"]
        rows = {n: [] for n in names}
        for name in names:
            d = os.path.join(work, name)
            os.makedirs(d)
            p = starts[name](d)
            p.name = name
            procs.append(p)
        running = {p.name: p for p in procs[1:]}
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                p = running[name]
                expected.check(p)
                run_wrk(wrk_cores, p.port, args.path, args.connections, 2, expected,
                        "close" if args.close else "")  # warm-up
                rows[name].append(measure(p, proxy_cores, wrk_cores, backend.port, args, expected,
                                          args.record, f"{name}-{r}"))
        print(f"{args.path} -c{args.connections}{' Connection: close' if args.close else ''}: proxy cores {proxies.cpu_list(proxy_cores)}, "
              f"wrk {proxies.cpu_list(wrk_cores)}, back end {proxies.cpu_list(backend_cores)}; "
              f"{args.rounds} rounds of {args.seconds} s per proxy in a network namespace of "
              "their own; per request, median of the rounds (range)")
        keys = []
        for n in names:
            for x in rows[n]:
                keys += [k for k in x if k != "socket options" and k not in keys]
        print(f"  {'':34}" + "".join(f"{n:>26}" for n in names))
        for k in keys:
            cells = []
            for n in names:
                v = [x.get(k, 0) for x in rows[n]]
                fmt = "{:,.0f}" if k in ("requests", "rps") else "{:.3f}" if abs(max(v)) < 100 else "{:,.1f}"
                cells.append(f"{fmt.format(statistics.median(v))} ({fmt.format(min(v))}-{fmt.format(max(v))})")
            print(f"  {k:40}" + "".join(f"{c:>26}" for c in cells))
        for n in names:
            print(f"  {n} client socket: {rows[n][-1]['socket options'][0][:400]}")
            print(f"  {n} back-end socket: {rows[n][-1]['socket options'][1][:400]}")
            print(f"  {n}: " + ", ".join(x["socket options"][2] for x in rows[n]))
    finally:
        for p in reversed(procs):
            p.stop()
        subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
