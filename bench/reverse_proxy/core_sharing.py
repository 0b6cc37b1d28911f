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
- wrk's latency shape;
- with --causes, a second `perf record` on every core takes the proxy's threads' wake-ups and
  migrations with their kernel call chains, and each is put down to its cause: the waker (its
  thread and the kind of core it ran on) and the path (socket data, an eventfd post, a futex, a
  timer; a migration at wake-up, by the periodic or the new-idle balancer, by the stopper), with
  how often it put a worker on the core where the other worker ran or waited, and who pre-empted
  the workers.
Usage (as root): core_sharing.py ZVENGINE|nginx [--cores N] [--wrk-cores W] [--proxy-cores 0,1]
       [--seconds S] [--connections C] [--path 1k.bin] [--keep DIR] [--causes] [--close]
With --close wrk sends "Connection: close" (a new connection per request) and nginx keeps no
back-end connection, as in ab_engines.py's close case."""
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


def chains(data):
    """(time, cpu, waker comm, waker tid, event, trace, [kernel functions, innermost first])."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,cpu,time,event,trace,ip,sym"],
                         capture_output=True, text=True).stdout
    rows, row = [], None
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            row = (float(m.group(4)), int(m.group(3)), m.group(1), int(m.group(2)), m.group(5),
                   m.group(6), [])
            rows.append(row)
        elif row is not None and line.strip():
            parts = line.split()
            if len(parts) >= 2 and parts[0].startswith("ffffffff"):
                row[6].append(parts[1].split("+")[0])
    return rows


def wake_path(funcs):
    """The kernel path of a wake-up, from its call chain."""
    f = set(funcs)
    soft = " in softirq" if f & {"handle_softirqs", "__do_softirq", "net_rx_action"} else ""
    if "ep_poll_callback" in f:
        if f & {"eventfd_write", "eventfd_signal", "eventfd_signal_mask"}:
            return "eventfd post" + soft
        if f & {"sk_stream_write_space", "tcp_check_space", "sock_def_write_space"}:
            return "socket writable" + soft
        if f & {"tcp_v4_syn_recv_sock", "inet_csk_complete_hashdance", "tcp_child_process"}:
            return "new connection" + soft
        if "sock_def_readable" in f or "tcp_data_ready" in f:
            return "socket data" + soft
        return "epoll (other)" + soft
    for name, what in (("futex_wake", "futex"), ("hrtimer_wakeup", "timer"),
                       ("timerfd_tmrproc", "timerfd")):
        if name in f:
            return what + soft
    rest = [x for x in funcs if x not in ("try_to_wake_up", "wake_up_process", "__wake_up_common")]
    return "/".join(rest[:2]) + soft


def migrate_path(funcs):
    f = set(funcs)
    for names, what in (({"try_to_wake_up"}, "at wake-up"),
                        ({"sched_balance_newidle", "newidle_balance"}, "new-idle balance"),
                        ({"active_load_balance_cpu_stop", "sched_balance_active"}, "active balance"),
                        ({"migration_cpu_stop", "__set_cpus_allowed_ptr"}, "affinity / stopper"),
                        ({"sched_balance_softirq", "run_rebalance_domains", "rebalance_domains",
                          "sched_balance_domains"}, "periodic balance")):
        if f & names:
            return what
    return "/".join(x for x in funcs[1:3])


def attribute(sched_data, cause_data, cores, groups, workers, names):
    """Every wake-up and migration of a worker put down to its cause (see the module's text).
    groups: tid -> name of its group (wrk, back end, proxy); names: proxy tid -> thread name."""
    events = []
    for t, cpu, comm, tid, ev, trace, _ in chains(sched_data):
        if ev == "sched:sched_switch":
            s = SWITCH.search(trace)
            events.append((t, 0, cpu, "switch", (int(s.group(2)), s.group(3), s.group(4),
                                                int(s.group(5)))))
    for t, cpu, comm, tid, ev, trace, funcs in chains(cause_data):
        events.append((t, 1, cpu, ev.split(":")[1], (comm, tid, trace, funcs)))
    events.sort(key=lambda e: (e[0], e[1]))
    state = {w: ("sleep", None) for w in workers}  # worker -> (run | rq | sleep, cpu)
    current = {}
    holder = {}  # cpu -> who runs there
    pending = {}  # worker -> (cause, prev cpu)
    woken = {}  # worker -> (time, cause)
    wakes = collections.defaultdict(lambda: [0, 0, 0, 0, 0.0, 0])
    moves = collections.defaultdict(lambda: [0, 0, 0])
    preempt = collections.defaultdict(lambda: [0, 0.0])
    preempted = {}
    # Spells of both workers on one core (last known core, asleep or not): how each began and
    # ended, how long it lasted, and how long both were runnable there while another proxy core
    # idled (the time a spell costs).
    began = collections.defaultdict(lambda: [0, 0.0, 0.0])
    ended = collections.defaultdict(int)
    spell = None  # (start, how it began, crowded s)
    last_t = None

    def core_kind(cpu):
        return "proxy core" if cpu in cores else "other core"

    def who(comm, tid):
        if tid == 0:
            return "idle task (interrupt)"
        if tid in names:
            return f"proxy {names[tid]}" + (" (a worker)" if tid in workers else "")
        return groups.get(tid) or re.sub(r"/\d+$", "/N", comm)

    def with_partner(w, cpu):
        return any(state[o][1] == cpu and state[o][0] in ("run", "rq") for o in workers if o != w)

    def other_idle(cpu):
        return any(current.get(o) == 0 for o in cores if o != cpu)

    def track(spell, t, how):
        cpus = {state[w][1] for w in workers}
        together = len(workers) == 2 and len(cpus) == 1 and None not in cpus
        if together and spell is None:
            return (t, how or "(first seen)", 0.0)
        if not together and spell is not None:
            row = began[spell[1]]
            row[0] += 1
            row[1] += t - spell[0]
            row[2] += spell[2]
            ended[how or "(unknown)"] += 1
            return None
        return spell

    def crowded():
        cpus = {state[w][1] for w in workers}
        return (len(workers) == 2 and len(cpus) == 1 and None not in cpus
                and all(state[w][0] != "sleep" for w in workers) and other_idle(cpus.pop()))

    for t, _, cpu, ev, data in events:
        if spell is not None and crowded():
            spell = (spell[0], spell[1], spell[2] + t - last_t)
        last_t = t
        how = None
        if ev == "switch":
            prev, pstate, nname, nxt = data
            current[cpu] = nxt
            holder[cpu] = who(nname, nxt)
            if prev in state:
                state[prev] = ("rq" if pstate.startswith("R") else "sleep", cpu)
                if pstate.startswith("R"):
                    preempted[prev] = (t, who(nname, nxt))
            if nxt in state:
                if state[nxt][1] not in (None, cpu):
                    how = "a move not traced"
                state[nxt] = ("run", cpu)
                if nxt in woken:
                    since, cause = woken.pop(nxt)
                    wakes[cause][4] += t - since
                    wakes[cause][5] += t - since > 0.0005
                if nxt in preempted:
                    since, by = preempted.pop(nxt)
                    preempt[by][0] += 1
                    preempt[by][1] += t - since
            spell = track(spell, t, how)
            continue
        comm, tid, trace, funcs = data
        m = re.search(r"pid=(\d+)", trace)
        w = int(m.group(1)) if m else None
        if w not in state:
            continue
        if ev == "sched_waking":
            prev = int(re.search(r"target_cpu=(\d+)", trace).group(1))
            pending[w] = (f"{who(comm, tid)} on {core_kind(cpu)}: {wake_path(funcs)}", prev)
        elif ev == "sched_wakeup":
            cause, prev = pending.pop(w, ("(waking not seen)", None))
            chosen = int(re.search(r"target_cpu=(\d+)", trace).group(1))
            row = wakes[cause]
            row[0] += 1
            row[1] += prev is not None and chosen != prev
            if with_partner(w, chosen):
                row[2] += 1
                row[3] += other_idle(chosen)
            state[w] = ("rq", chosen)
            how = (f"woken by {cause}, its core held by {holder.get(prev, '?')}"
                   if chosen != prev else None)
            woken[w] = (t, cause)
        elif ev == "sched_migrate_task":
            dest = int(re.search(r"dest_cpu=(\d+)", trace).group(1))
            path = migrate_path(funcs)
            row = moves[f"{path}, by {who(comm, tid)}"]
            row[0] += 1
            if path == "at wake-up":
                continue  # placed and told with the wake-up that follows
            if state[w][0] != "sleep" and with_partner(w, dest):
                row[1] += 1
                row[2] += other_idle(dest)
            state[w] = (state[w][0], dest)
            how = f"moved: {path}, by {who(comm, tid)}"
        spell = track(spell, t, how)
    print("  wake-ups of the workers by cause: count, moved off the previous core, onto the core "
          "where the other worker ran or waited, of these while another proxy core idled; ms from "
          "wake-up to running, waits over 0.5 ms")
    for cause, (n, moved, partner, idle, ms, long_) in sorted(wakes.items(), key=lambda kv: -kv[1][0]):
        print(f"    {cause}: {n}, {moved}, {partner}, {idle}; {ms * 1e3:.1f} ms, {long_}")
    print("  migrations of the workers by cause: count, onto the other worker's core (running or "
          "waiting), of these while another proxy core idled")
    for cause, (n, partner, idle) in sorted(moves.items(), key=lambda kv: -kv[1][0]):
        print(f"    {cause}: {n}, {partner}, {idle}")
    print("  spells of both workers on one core, by how they began: spells, ms in all, ms both "
          "runnable there while another proxy core idled")
    for how, (n, total, lost) in sorted(began.items(), key=lambda kv: -kv[1][2]):
        print(f"    {how}: {n}, {total * 1e3:.1f}, {lost * 1e3:.1f}")
    if spell is not None:
        print(f"    (one spell still open at the end: {(last_t - spell[0]) * 1e3:.1f} ms, "
              f"{spell[2] * 1e3:.1f} ms crowded; began: {spell[1]})")
    print("  ... and how they ended: " + "; ".join(f"{how}: {n}" for how, n in
                                                  sorted(ended.items(), key=lambda kv: -kv[1])))
    print("  workers pre-empted, by whom: times, ms until the worker ran again")
    for by, (n, s) in sorted(preempt.items(), key=lambda kv: -kv[1][0]):
        print(f"    {by}: {n}, {s * 1e3:.1f}")


def thread_names(pids):
    out = {}
    for pid in pids:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    out[int(tid)] = f.read().strip()
            except OSError:
                pass
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("proxy", help="a zvengine binary, or nginx")
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--proxy-cores", default="",
                    help="the proxy's cores (\"0,1\"): wrk and the back end take the others")
    ap.add_argument("--wrk-cores", type=int, default=2)
    ap.add_argument("--seconds", type=int, default=6)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--path", default="1k.bin")
    ap.add_argument("--keep", default="", help="folder to keep perf's data in")
    ap.add_argument("--close", action="store_true",
                    help="a new connection per request (nginx without back-end keep-alive)")
    ap.add_argument("--causes", action="store_true",
                    help="also put each wake-up and migration of a worker down to its cause")
    args = ap.parse_args()
    lay = layout(args.cores, wrk_cores=args.wrk_cores, proxy_cores=args.proxy_cores)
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
            p = proxies.start_nginx(folder, proxy_cores, procs[0].port, reuse=not args.close)
        else:
            p = proxies.start_zvproxy(folder, proxy_cores, procs[0].port, args.proxy)
        procs.append(p)
        expected.check(p)
        connection = "close" if args.close else ""
        run_wrk(wrk_cores, p.port, args.path, args.connections, 2, expected, connection)  # warm-up
        children = subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True)
        pids = [p.pid] + [int(x) for x in children.stdout.split()]
        before = {pid: thread_times(pid) for pid in pids}
        rec = subprocess.Popen(["perf", "record", "-q", "-o", data, "-C",
                                proxies.cpu_list(proxy_cores), "-e",
                                "sched:sched_switch,sched:sched_wakeup,"
                                "syscalls:sys_enter_epoll_wait,syscalls:sys_exit_epoll_wait",
                                "--", "sleep", str(max(1, args.seconds - 1))])
        causes = None
        if args.causes:
            tids = [t for pid in pids for t in thread_times(pid)]
            only = " || ".join(f"pid == {t}" for t in tids)
            events = []
            for ev in ("sched_waking", "sched_wakeup", "sched_migrate_task"):
                events += ["-e", f"sched:{ev}", "--filter", only]
            causes = subprocess.Popen(["perf", "record", "-q", "-a", "-g", "-o",
                                       os.path.join(keep, "causes.data")] + events +
                                      ["--", "sleep", str(max(1, args.seconds - 1))])
        time.sleep(0.3)
        res = run_wrk(wrk_cores, p.port, args.path, args.connections, args.seconds, expected,
                      connection)
        rec.wait()
        if causes is not None:
            causes.wait()
        after = {pid: thread_times(pid) for pid in pids}
        shape = res["shape"]
        print(f"{args.proxy} on cores {proxies.cpu_list(proxy_cores)}, wrk on "
              f"{proxies.cpu_list(wrk_cores)}, back end on {proxies.cpu_list(backend_cores)}; "
              f"-c{args.connections}{' Connection: close' if args.close else ''} {args.path}, {args.seconds} s; load {load_average():.1f}")
        print(f"  req/s {res['rps']:,.0f}, errors {res['errors']}; latency ms mean "
              f"{shape.get('mean', 0):.2f} p50 {shape.get('p50', 0):.2f} p90 {shape.get('p90', 0):.2f} "
              f"p99 {res['p99']:.2f} p99.9 {shape.get('p999', 0):.2f} max {shape.get('max', 0):.2f}")
        tids, names = set(), thread_names(pids)
        for pid in pids:
            for tid, (ticks, vol, invol) in sorted(after[pid].items()):
                tids.add(tid)
                b = before[pid].get(tid, (0, 0, 0))
                print(f"  thread {tid} {names.get(tid, '')} (process {pid}): CPU {(ticks - b[0]) / os.sysconf('SC_CLK_TCK'):.2f} s, "
                      f"voluntary switches {vol - b[1]}, involuntary {invol - b[2]}")
        analyse(data, proxy_cores, tids)
        if args.causes:
            used = {t: after[pid][t][0] - before[pid].get(t, (0, 0, 0))[0]
                    for pid in pids for t in after[pid]}
            workers = sorted(used, key=lambda t: -used[t])[:args.cores]
            groups = {t: "back end" for pid in proxies.process_tree(procs[0].pid)
                      for t in thread_times(pid)}
            attribute(data, os.path.join(keep, "causes.data"), proxy_cores, groups, workers, names)
        return 1 if res["errors"] else 0
    finally:
        for q in reversed(procs):
            q.stop()


if __name__ == "__main__":
    sys.exit(main())
