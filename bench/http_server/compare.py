#!/usr/bin/env python3
"""The HTTP server framework beside nginx doing the same work (see bench/README.md).

Both serve the same files from disk (1 KiB and 64 KiB) and the same 1 KiB answer from memory
at a path other than "/"; nginx is configured as its users configure it for static files
(sendfile, tcp_nopush, open_file_cache, no access log). For 1 and 2 workers, each server is
pinned to its own cores and wrk to two others; rounds interleave the servers (A B B A ...).
Prints medians with ranges of requests/s, p99 latency and requests per server CPU-second.

Then, with 1 worker, the memory of idle keep-alive connections after one request each.

Usage: compare.py BUILD_FOLDER   (environment: ZV_BENCH_SECONDS per round, default 5;
ZV_BENCH_ROUNDS per server, default 3; ZV_BENCH_IDLE_CONNECTIONS, default 10000)
"""
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import loadbench as lb  # noqa: E402
import idle_memory  # noqa: E402

MEMORY_BODY = "x" * 1024


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_answer(port, path="/1k.txt"):
    for _ in range(100):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=1).read()
            return True
        except Exception:
            time.sleep(0.1)
    return False


def header_bytes(port, path):
    out = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True).stdout
    return len(out)


def nginx_conf(work, workers, port):
    user = "user root;" if os.getuid() == 0 else ""
    return f"""
worker_processes {workers};
{user}
pid {work}/nginx.pid;
error_log {work}/error.log;
worker_rlimit_nofile 65536;
events {{ worker_connections 30000; }}
http {{
  types {{ text/plain txt; application/octet-stream bin; }}
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  server_tokens off;
  client_body_temp_path {work};
  proxy_temp_path {work};
  fastcgi_temp_path {work};
  uwsgi_temp_path {work};
  scgi_temp_path {work};
  server {{
    listen 127.0.0.1:{port} reuseport;
    root {work}/../www;
    location = /mem {{ default_type text/html; return 200 "{MEMORY_BODY}"; }}
  }}
}}
"""


def main():
    build = sys.argv[1]
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))  # inherited by servers
    seconds = int(os.environ.get("ZV_BENCH_SECONDS", "5"))
    rounds = int(os.environ.get("ZV_BENCH_ROUNDS", "3"))
    server = lb.find_built(build, "zv_http_bench_server")
    for tool in ("wrk", "nginx", "taskset"):
        if not lb.have(tool):
            print(f"http_server: {tool} missing, skipped")
            return
    if not server:
        print("http_server: zv_http_bench_server not built, skipped")
        return
    nginx_bin = "nginx" if subprocess.run(["which", "nginx"], capture_output=True).returncode == 0 \
        else "/usr/sbin/nginx"

    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        www = os.path.join(work, "www")
        os.mkdir(www)
        with open(os.path.join(www, "1k.txt"), "wb") as f:
            f.write(b"x" * 1024)
        with open(os.path.join(www, "64k.bin"), "wb") as f:
            f.write(os.urandom(65536))
        loads = [("file 1 KiB", "/1k.txt"), ("file 64 KiB", "/64k.bin"), ("memory 1 KiB", "/mem")]
        print(f"{seconds} s per round, {rounds} rounds per server, interleaved; "
              "median [min-max]; wrk -t2 -c64 keep-alive")
        header = (f"{'load':<13} {'w':>1} {'zv req/s':>22} {'nginx req/s':>22} {'ratio':>5} "
                  f"{'zv p99 ms':>18} {'nginx p99 ms':>18} {'zv req/CPU-s':>22} "
                  f"{'nginx req/CPU-s':>22} {'ratio':>5}")
        print(header)
        for workers in (1, 2):
            cores = lb.cores_for(workers)
            if cores is None:
                print(f"{workers} worker(s): skipped, {os.cpu_count()} cores are too few to pin "
                      f"{workers} server core(s) and 2 wrk cores apart")
                continue
            server_cpus, wrk_cpus = cores
            nwork = os.path.join(work, f"nginx{workers}")
            os.mkdir(nwork)
            nport = free_port()
            with open(os.path.join(nwork, "nginx.conf"), "w") as f:
                f.write(nginx_conf(nwork, workers, nport))
            port_file = os.path.join(work, f"zv{workers}.port")
            procs = {}
            try:
                procs["nginx"] = subprocess.Popen(
                    ["taskset", "-c", server_cpus, nginx_bin, "-p", nwork, "-c",
                     os.path.join(nwork, "nginx.conf"), "-g", "daemon off;"],
                    stderr=subprocess.DEVNULL)
                procs["zv"] = subprocess.Popen(
                    ["taskset", "-c", server_cpus, server, "--workers", str(workers),
                     "--port-file", port_file, "--docdir", www])
                for _ in range(100):
                    if os.path.exists(port_file):
                        break
                    time.sleep(0.1)
                ports = {"nginx": nport, "zv": int(open(port_file).read())}
                for name, port in ports.items():
                    if not wait_answer(port):
                        print(f"http_server: {name} does not answer")
                        return
                if workers == 1:
                    idle = int(os.environ.get("ZV_BENCH_IDLE_CONNECTIONS", "10000"))
                    for label, path in loads[:2]:
                        for name in ("zv", "nginx"):
                            pid = procs[name].pid
                            before, after, held = idle_memory.hold_idle(
                                ports[name], path, idle, lambda pid=pid: lb.process_tree(pid))
                            print(f"  idle keep-alive after one {label} request: {name} "
                                  f"{(after - before) * 1024 / max(held, 1):.0f} bytes per connection "
                                  f"({held} connections, RSS {before} -> {after} KiB)")
                    for label, path in loads:
                        print(f"  answer head bytes {label}: zv {header_bytes(ports['zv'], path)}, "
                              f"nginx {header_bytes(ports['nginx'], path)}")
                for label, path in loads:
                    results = {"zv": [], "nginx": []}
                    for name in ("zv", "nginx"):  # warm-up, not counted
                        lb.wrk(f"http://127.0.0.1:{ports[name]}{path}", wrk_cpus, 1)
                    for name in lb.interleaved(["zv", "nginx"], rounds):
                        results[name].append(lb.measure(procs[name].pid,
                                                         f"http://127.0.0.1:{ports[name]}{path}",
                                                         wrk_cpus, seconds))
                    z, n = results["zv"], results["nginx"]
                    get = lambda rs, k: [r[k] for r in rs]  # noqa: E731
                    ratio = lb.median(get(z, "rps")) / max(lb.median(get(n, "rps")), 1e-9)
                    cpu_ratio = (lb.median(get(z, "req_per_cpu_s")) /
                                 max(lb.median(get(n, "req_per_cpu_s")), 1e-9))
                    errors = sum(r["errors"] for r in z + n)
                    print(f"{label:<13} {workers:>1} {lb.summary(get(z, 'rps')):>22} "
                          f"{lb.summary(get(n, 'rps')):>22} {ratio:5.2f} "
                          f"{lb.summary(get(z, 'p99_ms')):>18} {lb.summary(get(n, 'p99_ms')):>18} "
                          f"{lb.summary(get(z, 'req_per_cpu_s')):>22} "
                          f"{lb.summary(get(n, 'req_per_cpu_s')):>22} {cpu_ratio:5.2f}"
                          + (f"  ({errors} non-2xx answers)" if errors else ""))
            finally:
                for p in procs.values():
                    p.terminate()
                for p in procs.values():
                    try:
                        p.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        p.kill()
        print(f"(server cores and wrk cores apart; core 0 left to the system)")


if __name__ == "__main__":
    main()
