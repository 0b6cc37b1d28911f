#!/usr/bin/env python3
"""The disk tier filled with many distinct objects: ZvProxy (a site with its disk tier alone on)
and nginx (proxy_cache on disk, keys in a shared-memory zone), each in front of one nginx back
end that answers every path with the same 2 KiB body, cacheable for an hour. Per round and
server, on a fresh cache folder:
  - the server's proportional set size (PSS: shared pages divided among the processes that map
    them, summed over the server's processes) after a warm-up of 200 objects (the cache
    "empty": threads and buffers made) and again 13 s after N more objects (ZvProxy's data
    files closed by its 12-second pass: each object kept only on disk); the growth divided by N
    is the memory one object kept on disk costs;
  - the highest number of cache files the server held open while it filled (sampled every
    0.2 s from /proc/PID/fd);
  - with --passes P, the same after each of P read passes, each asking every one of the N paths
    once (every answer from the cache: the back end's log must show none of them), the PSS again
    13 s after the pass; the growth from the warm-up divided by N, after the last pass and the
    highest of the passes;
  - the time from SIGTERM to the end of the process with the N objects in its cache.
Four curl clients fill and read (one connection each, keep-alive), pinned apart from the
servers; the servers take turns round by round. Reported: median (min-max) per server, and the
goal's lines: ZvProxy's memory per object kept only on disk at most twice nginx's (medians),
after the fill and, with passes, after the last pass and at the highest pass.
With --also NAME=ZVENGINE another build (an earlier commit, say) takes its turn in every round
as a third server, so a before and an after are measured side by side. With --heap-stats the
engine's C library heap is printed at each point (gdb calls malloc_stats in the process; the
lines go to the engine's standard error, copied to this bench's output): in use and free bytes
per arena tell the blocks still held from the free space the heap keeps.
Usage: disk_cache_bench.py ZVENGINE [--objects N] [--rounds N] [--passes P] [--also NAME=ZVENGINE]
                           [--heap-stats]"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "reverse_proxy"))
import proxies  # noqa: E402

BODY = 2048
WARM_UP = 200
CLIENTS = 4


def open_files_below(pid, folder):
    count = 0
    for p in proxies.process_tree(pid):
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                try:
                    if os.readlink(f"/proc/{p}/fd/{fd}").startswith(folder):
                        count += 1
                except OSError:
                    pass
        except OSError:
            pass
    return count


def start_backend(folder, cores):
    """nginx answering every path with the one file obj.bin, cacheable for an hour."""
    www = os.path.join(folder, "www")
    os.makedirs(www)
    with open(os.path.join(www, "obj.bin"), "wb") as f:
        f.write(bytes((i * 7 + 3) & 0xFF for i in range(BODY)))
    port = proxies.free_port()
    body = (f"  server {{\n    listen 127.0.0.1:{port} reuseport;\n    root {www};\n"
            f"    location / {{\n      expires 3600s;\n      access_log {folder}/access.log;\n"
            "      try_files /obj.bin =404;\n    }\n  }\n")
    with open(os.path.join(folder, "nginx.conf"), "w") as f:
        f.write(proxies._nginx_conf(folder, 2, body))
    p = proxies.Process("back end", [proxies.NGINX, "-p", folder, "-c", f"{folder}/nginx.conf",
                                     "-g", "daemon off;"], cores, folder, port=port)
    p.access_log = os.path.join(folder, "access.log")
    return p


def backend_object_requests(backend):
    """Requests for the objects' paths ("/o...") the back end has logged so far."""
    try:
        with open(backend.access_log, "rb") as f:
            return sum(1 for line in f if b'"GET /o' in line)
    except OSError:
        return 0


def start_nginx_cache(folder, cores, backend_port):
    port = proxies.free_port()
    cache = os.path.join(folder, "cache")
    body = (f"  proxy_cache_path {cache} levels=1:2 keys_zone=bench:64m max_size=4g inactive=1d "
            "use_temp_path=off;\n"
            f"  upstream backend {{\n    server 127.0.0.1:{backend_port};\n    keepalive 64;\n  }}\n"
            f"  server {{\n    listen 127.0.0.1:{port} reuseport;\n"
            "    location / {\n      proxy_pass http://backend;\n      proxy_http_version 1.1;\n"
            "      proxy_set_header Connection \"\";\n      proxy_cache bench;\n"
            "      proxy_cache_valid 200 1h;\n    }\n  }\n")
    with open(os.path.join(folder, "nginx.conf"), "w") as f:
        f.write(proxies._nginx_conf(folder, len(cores), body))
    p = proxies.Process("nginx", [proxies.NGINX, "-p", folder, "-c", f"{folder}/nginx.conf",
                                  "-g", "daemon off;"], cores, folder, port=port)
    p.cache = cache
    return p


def start_zvproxy(folder, cores, backend_port, zvengine):
    site_port, _ = proxies.zvproxy_home(folder, backend_port, cache=True,
                                        extra_general="RAMCacheEnabled=0\n")
    p = proxies.Process("ZvProxy", [zvengine], cores, folder, env={"ZV_HOME": folder}, port=site_port)
    p.cache = os.path.join(folder, "cache")
    return p


def fill(server, client_cores, prefix, count):
    """Asks `count` distinct paths; returns the number of 200 answers."""
    per = (count + CLIENTS - 1) // CLIENTS
    procs = []
    for c in range(CLIENTS):
        config = os.path.join(server.folder, f"urls-{prefix}-{c}.txt")
        with open(config, "w") as f:
            for i in range(c * per, min(count, (c + 1) * per)):
                f.write(f'url = "http://127.0.0.1:{server.port}/{prefix}{i}"\noutput = /dev/null\n')
        procs.append(subprocess.Popen(["taskset", "-c", proxies.cpu_list(client_cores), "curl", "-s",
                                       "-w", "%{http_code}\\n", "-K", config],
                                      stdout=subprocess.PIPE, text=True))
    ok = 0
    for p in procs:
        out, _ = p.communicate()
        ok += sum(1 for line in out.splitlines() if line == "200")
    return ok


def heap_stats(server, label):
    """Prints the engine's C library heap per arena (malloc_stats, called by gdb)."""
    log = os.path.join(server.folder, "stderr.txt")
    start = os.path.getsize(log)
    subprocess.run(["gdb", "-p", str(server.pid), "-batch", "-nx", "-ex", "call (void)malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    time.sleep(0.5)
    with open(log, errors="replace") as f:
        f.seek(start)
        lines = [line.rstrip() for line in f if "bytes" in line or "Arena" in line]
    print(f"  heap of {server.name} {label}: " + "; ".join(lines), flush=True)


def measure(server, client_cores, objects, passes, backend, with_heap_stats):
    fill(server, client_cores, "w", WARM_UP)
    time.sleep(1)
    before = proxies.pss_kib(server.pid)
    with_heap_stats = with_heap_stats and server.name != "nginx"
    if with_heap_stats:
        heap_stats(server, "after the warm-up")
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], open_files_below(server.pid, server.cache))
            done.wait(0.2)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    ok = fill(server, client_cores, "o", objects)
    seconds = time.monotonic() - started
    done.set()
    sampler.join()
    # An object is kept only on disk once its data file is closed: ZvProxy's 12-second pass
    # closes the idle ones; both servers wait the same.
    time.sleep(13)
    after = proxies.pss_kib(server.pid)
    if with_heap_stats:
        heap_stats(server, "after the fill")
    result = {"bytes per object": (after - before) * 1024 / objects, "peak open cache files": peak[0],
              "back end asked in passes": 0}
    per_pass = []
    last = after
    for n in range(passes):
        asked = backend_object_requests(backend)
        started = time.monotonic()
        ok += fill(server, client_cores, "o", objects)
        result[f"pass {n + 1} req/s"] = objects / (time.monotonic() - started)
        if with_heap_stats:
            heap_stats(server, f"as pass {n + 1} ends")
        time.sleep(13)
        # Every read answered from the cache, none fetched again: the same work for every server.
        result["back end asked in passes"] += backend_object_requests(backend) - asked
        last = proxies.pss_kib(server.pid)
        per_pass.append((last - before) * 1024 / objects)
        result[f"after pass {n + 1}"] = per_pass[-1]
        if with_heap_stats:
            heap_stats(server, f"after pass {n + 1}")
    if passes:
        result["after the last pass"] = per_pass[-1]
        result["highest after a pass"] = max(per_pass)
    result.update({"stop s": server.stop(120), "fill req/s": objects / seconds, "answered": ok,
                   "PSS MiB at the end": last / 1024})
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zvengine")
    parser.add_argument("--objects", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--passes", type=int, default=3)
    parser.add_argument("--also", action="append", default=[], metavar="NAME=ZVENGINE")
    parser.add_argument("--heap-stats", action="store_true")
    args = parser.parse_args()
    engines = {"ZvProxy": args.zvengine}
    for item in args.also:
        name, _, path = item.partition("=")
        engines[name] = path
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 7:
        print(f"disk_cache: {len(cores)} cores cannot keep the clients (2), the cache (2) and the "
              "back end (2) apart, skipped")
        return
    client_cores, server_cores, backend_cores = cores[1:3], cores[3:5], cores[5:7]
    names = list(engines) + ["nginx"]
    results = {name: [] for name in names}
    with tempfile.TemporaryDirectory(prefix="zv_disk_cache_bench_") as folder:
        os.makedirs(os.path.join(folder, "backend"))
        backend = start_backend(os.path.join(folder, "backend"), backend_cores)
        try:
            for r in range(args.rounds):
                order = names if r % 2 == 0 else names[::-1]
                for name in order:
                    d = os.path.join(folder, f"{name}-{r}")
                    os.makedirs(d)
                    if name in engines:
                        server = start_zvproxy(d, server_cores, backend.port, engines[name])
                    else:
                        server = start_nginx_cache(d, server_cores, backend.port)
                    server.name = name
                    result = measure(server, client_cores, args.objects, args.passes, backend,
                                     args.heap_stats)
                    print(f"round {r} {name}: " + ", ".join(
                        f"{k} {v:.1f}" if isinstance(v, float) else f"{k} {v}" for k, v in result.items()),
                        flush=True)
                    results[name].append(result)
        finally:
            backend.stop()
    print(f"\n{args.objects} objects of {BODY} bytes, {args.passes} read passes, {args.rounds} rounds, "
          "median (min-max)")
    keys = ["bytes per object"]
    if args.passes:
        keys += [f"after pass {n + 1}" for n in range(args.passes)]
        keys += ["after the last pass", "highest after a pass", "back end asked in passes"]
    keys += ["PSS MiB at the end", "peak open cache files", "stop s", "fill req/s"]
    keys += [f"pass {n + 1} req/s" for n in range(args.passes)]
    for key in keys:
        cells = []
        for name in names:
            values = [r[key] for r in results[name]]
            cells.append(f"{name} {statistics.median(values):.1f} ({min(values):.1f}-{max(values):.1f})")
        print(f"  {key:26} " + "   ".join(cells))
    answered = all(r["answered"] == args.objects * (1 + args.passes) and r["back end asked in passes"] == 0
                   for name in ("ZvProxy", "nginx") for r in results[name])
    goals = [("after the fill", "bytes per object")]
    if args.passes:
        goals += [(f"after {args.passes} read passes", "after the last pass"),
                  (f"at the highest of {args.passes} read passes", "highest after a pass")]
    for label, key in goals:
        zv = statistics.median(r[key] for r in results["ZvProxy"])
        peer = statistics.median(r[key] for r in results["nginx"])
        met = answered and zv <= 2 * peer
        print(f"  goal: memory per disk-only object {label} at most 2 x nginx's ({zv:.0f} B against "
              f"2 x {peer:.0f} B = {2 * peer:.0f} B; every request answered, the passes from the "
              f"cache: {answered}): {'met' if met else 'NOT met'}")

if __name__ == "__main__":
    main()
