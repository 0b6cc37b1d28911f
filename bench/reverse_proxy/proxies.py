"""The processes of the reverse-proxy benchmarks: the nginx back end, the proxies (ZvProxy, nginx,
HAProxy) and the cache peer (Varnish), each started in a temporary folder on loopback ports
chosen at run time, pinned with taskset."""
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from loadbench import cpu_seconds, process_tree  # noqa: E402,F401 (process_tree: callers use it)

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
VARNISHD = shutil.which("varnishd") or "/usr/sbin/varnishd"
RUN_AS_ROOT = os.getuid() == 0
# HAProxy reserves two descriptors per connection and stops below the descriptor limit.
HAPROXY_MAXCONN = (resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 200) // 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing answers on port {port}")


def cpu_list(cores):
    return ",".join(str(c) for c in cores)


def _memory_kib(pid, source, field):
    """The kB figure `field` of /proc/PID/`source`, summed over the process and its children."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/{source}") as f:
                for line in f:
                    if line.startswith(field):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def rss_kib(pid):
    return _memory_kib(pid, "status", "VmRSS:")


def pss_kib(pid):
    """Proportional set size: a page shared by several processes counts as its share in each."""
    return _memory_kib(pid, "smaps_rollup", "Pss:")


class Process:
    def __init__(self, name, argv, cores, folder, env=None, port=None):
        self.name, self.port, self.folder = name, port, folder
        self.log = open(os.path.join(folder, "stderr.txt"), "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list(cores)] + argv, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=full_env, cwd=folder,
                                     start_new_session=True)
        if port is not None:
            try:
                wait_port(port)
            except RuntimeError:
                self.stop()
                with open(os.path.join(folder, "stderr.txt"), errors="replace") as f:
                    raise RuntimeError(f"{name} did not start: {f.read()[-2000:]}")

    @property
    def pid(self):
        return self.proc.pid

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def rss(self):
        return rss_kib(self.proc.pid)

    def stop(self, limit=20):
        """SIGTERM, then SIGKILL after `limit` seconds; returns the seconds the stop took."""
        started = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()
        return time.monotonic() - started


def _nginx_conf(folder, workers, body):
    user = "user root;\n" if RUN_AS_ROOT else ""
    temp = "".join(f"  {k}_temp_path {folder}/tmp_{k};\n"
                   for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return (f"{user}worker_processes {workers};\nworker_rlimit_nofile 65536;\n"
            f"pid {folder}/nginx.pid;\nerror_log {folder}/error.log warn;\n"
            "events { worker_connections 30000; multi_accept on; }\n"
            f"http {{\n  access_log off;\n{temp}  keepalive_requests 100000000;\n"
            "  keepalive_timeout 120s;\n" + body + "}\n")


def start_backend(folder, cores, files, cache_seconds=None, access_log=None, idle_seconds=None):
    """nginx with 4 workers serving the files of `files` (name -> bytes) from folder/www; with
    `cache_seconds` the answers may be cached that long ("expires"); with `access_log` each
    request is logged there; with `idle_seconds` a kept-alive connection idle that long is closed
    (else after 120 s)."""
    www = os.path.join(folder, "www")
    os.makedirs(www, exist_ok=True)
    # "/" answers 200: ZvProxy's latency probe asks it, and a back end it finds failing would be
    # taken out of the rule (every answer would then be the proxy's own 503).
    files = dict(files, **{"index.html": 16})
    for name, size in files.items():
        with open(os.path.join(www, name), "wb") as f:
            if size > 1 << 24:
                f.truncate(size)  # a sparse file: the 1 GB download
            else:
                f.write(bytes((i * 7 + 3) & 0xFF for i in range(size)))
    port = free_port()
    extra = f"    expires {cache_seconds}s;\n" if cache_seconds else ""
    extra += f"    access_log {access_log};\n" if access_log else ""
    extra += f"    keepalive_timeout {idle_seconds}s;\n" if idle_seconds else ""
    body = (f"  sendfile on;\n  server {{\n    listen 127.0.0.1:{port} reuseport;\n"
            f"    root {www};\n{extra}  }}\n")
    with open(os.path.join(folder, "nginx.conf"), "w") as f:
        f.write(_nginx_conf(folder, 4, body))
    return Process("back end", [NGINX, "-p", folder, "-c", f"{folder}/nginx.conf", "-g", "daemon off;"],
                   cores, folder, port=port)


def start_nginx(folder, cores, backend_port, reuse=True):
    """nginx as a reverse proxy; without `reuse` every request has a back-end connection of its
    own (ZvProxy ties its back-end connection to the client's)."""
    port = free_port()
    keep = ("    keepalive 256;\n    keepalive_requests 100000000;\n" if reuse else "")
    connection = "      proxy_set_header Connection \"\";\n" if reuse else ""
    body = (f"  upstream backend {{\n    server 127.0.0.1:{backend_port};\n{keep}  }}\n"
            f"  server {{\n    listen 127.0.0.1:{port} reuseport;\n"
            "    location / {\n      proxy_pass http://backend;\n      proxy_http_version 1.1;\n"
            f"{connection}      proxy_buffer_size 16k;\n"
            "      proxy_buffers 8 16k;\n    }\n  }\n")
    with open(os.path.join(folder, "nginx.conf"), "w") as f:
        f.write(_nginx_conf(folder, len(cores), body))
    return Process("nginx", [NGINX, "-p", folder, "-c", f"{folder}/nginx.conf", "-g", "daemon off;"],
                   cores, folder, port=port)


def start_haproxy(folder, cores, backend_port, reuse=True):
    """HAProxy as a reverse proxy; without `reuse` no back-end connection serves another client."""
    port = free_port()
    # Two descriptors per connection: 9,900 is what the 20,000-descriptor limit allows.
    conf = (f"global\n  nbthread {len(cores)}\n  maxconn {HAPROXY_MAXCONN}\n"
            "defaults\n  mode http\n  option http-keep-alive\n"
            f"  http-reuse {'always' if reuse else 'never'}\n"
            "  timeout connect 5s\n  timeout client 120s\n  timeout server 120s\n"
            "  timeout http-keep-alive 120s\n"
            f"frontend bench\n  bind 127.0.0.1:{port}\n  maxconn {HAPROXY_MAXCONN}\n  default_backend origin\n"
            f"backend origin\n  server origin 127.0.0.1:{backend_port} maxconn 1000\n")
    with open(os.path.join(folder, "haproxy.cfg"), "w") as f:
        f.write(conf)
    return Process("HAProxy", [HAPROXY, "-db", "-f", f"{folder}/haproxy.cfg"], cores, folder, port=port)


def zvproxy_home(folder, backend_port, clients_per_thread=512, extra_general="", cache=False):
    """A program folder with one site, "Bench", whose default rule "*://*" targets the back end;
    its cache tiers are on only with `cache` (the proxy peers do not cache either).
    Returns (site port, administration port)."""
    site_port, admin_port, secure_port = free_port(), free_port(), free_port()
    a = f"127.0.0.1:{backend_port}"
    with open(os.path.join(folder, "ZV.ini"), "w") as f:
        f.write(f"[AdminServer]\nIP=127.0.0.1\nPort={admin_port}\nSecurePort={secure_port}\n"
                "[Web Listeners]\nCount=1\n0=Bench\n[Content Web Listeners]\nCount=0\n")
    with open(os.path.join(folder, "ZV - Bench.ini"), "w") as f:
        f.write(f"[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort={site_port}\n"
                "RunSecureWebServerNextTime=0\nWebServerConnections65=40000\n"
                f"ClientsPerThread={clients_per_thread}\n"
                "[HTTPServerData]\nDomain Count=1\nDomain0=*://*\n"
                f"Servers={a}/*50*-2*100000*0*0*http://{a}/\n"
                "Settings=No***0**0***0*0****\n"
                "Compression Type Count=0\n"
                f"TargetServers=http://{a}/\n"
                "Keep-Alive Max Requests=0\nKeep-Alive Timeout=120\n"
                # The peers run without an access log: the site's in-memory screen logs are off
                # too, so every proxy does the same work per request.
                "ScreenLoggingEnabled=0\nScreenErrorLoggingEnabled=0\n" +
                ("" if cache else "RAMCacheEnabled=0\nDiskCacheEnabled=0\n") + extra_general)
    return site_port, admin_port


def content_proxy_home(folder, listeners=1, per_thread=512, connect_port=443, cache=False,
                       listener_clients=4800):
    """A program folder with `listeners` content proxies on 127.0.0.1 and no site: tiers, logs,
    lists, logins, guard and compression off unless `cache` (the RAM tier on). Returns the
    listeners' ports."""
    ports = [free_port() for _ in range(listeners)]
    admin, secure = free_port(), free_port()
    names = "".join(f"{i}=Bench{i}\n" for i in range(listeners))
    with open(os.path.join(folder, "ZV.ini"), "w") as f:
        f.write(f"[AdminServer]\nIP=127.0.0.1\nPort={admin}\nSecurePort={secure}\n"
                "[Web Listeners]\nCount=0\n"
                f"[Content Web Listeners]\nCount={listeners}\n{names}")
    for i, port in enumerate(ports):
        with open(os.path.join(folder, f"ZV - Bench{i}.ini"), "w") as f:
            f.write(f"[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort={port}\n"
                    f"WebServerConnections65={listener_clients}\nClientsPerThread={per_thread}\n"
                    f"ConnectAllowedPorts={connect_port}\n"
                    "Keep-Alive Enabled=1\nKeep-Alive Max Requests=0\nKeep-Alive Timeout=120\n"
                    "FileLoggingEnabled=0\nScreenLoggingEnabled=0\n"
                    f"RAMCacheEnabled={1 if cache else 0}\nDiskCacheEnabled=0\n")
    return ports


def start_zvproxy(folder, cores, backend_port, zvengine, clients_per_thread=512, extra_general="",
                  cache=False):
    site_port, admin_port = zvproxy_home(folder, backend_port, clients_per_thread, extra_general,
                                         cache)
    p = Process("ZvProxy", [zvengine], cores, folder, env={"ZV_HOME": folder}, port=site_port)
    p.admin_port = admin_port
    return p


def start_varnish(folder, cores, backend_port):
    """Varnish caching the back end's answers in memory, one thread pool per core, in the
    foreground without a jail (it runs on loopback in the benchmark's own folder)."""
    port = free_port()
    vcl = os.path.join(folder, "bench.vcl")
    with open(vcl, "w") as f:
        f.write(f'vcl 4.1;\nbackend origin {{ .host = "127.0.0.1"; .port = "{backend_port}"; }}\n')
    return Process("Varnish", [VARNISHD, "-F", "-j", "none", "-n", os.path.join(folder, "work"),
                               "-a", f"127.0.0.1:{port}", "-f", vcl, "-s", "malloc,256m",
                               "-p", f"thread_pools={len(cores)}"],
                   cores, folder, port=port)
