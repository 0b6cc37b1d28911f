#!/usr/bin/env python3
"""Drives one zvengine the way production does, for a race-detector build: many clients at once
on a published site and on a content proxy (both with the caches on), clients that drop halfway
through an answer, a back end that goes down and comes back, and administration commands that
change sites, rules, cache settings, logs and access lists, purge the cache and read the
statistics and client lists meanwhile. The engine gets SIGTERM while the load still runs.

Usage: tsan-load.py ZVENGINE SOURCE_DIR [SECONDS [calm]]
("calm": the administration commands only read, purge and change log and cache settings)
Everything listens on loopback ports chosen at run time; the program folder is a temporary one,
removed at the end unless ZV_KEEP_HOME is set. Prints the counts of answers, the engine's exit
code and its standard error, and exits 1 when the engine did not exit 0; the race detector's
own reports go where TSAN_OPTIONS's log_path says.
"""
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ENGINE, SOURCE = sys.argv[1], sys.argv[2]
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
CALM = len(sys.argv) > 4 and sys.argv[4] == "calm"
FIXTURES = os.path.join(SOURCE, "tests", "fixtures")


def free_ports(count):
    """Ports free on loopback now, from below the kernel's ephemeral range, so that none of the
    many client connections of the load can take one while a listener is restarted."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = int(f.read().split()[0]) - 1
    ports = []
    while len(ports) < count:
        port = random.randrange(max(1025, high - 12000), high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if port not in ports:
            ports.append(port)
    return ports


def start_cache_backend(name):
    p = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "cache_backend.py"), name],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = p.stdout.readline().decode()
    return p, int(line.split()[1])


def start_file_server(port, folder):
    p = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                          "--directory", folder], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.02)
    return p


def exchange(s, raw, read_limit=None):
    """Sends `raw` on the connected socket `s` and reads the answer until the peer closes (or
    only `read_limit` bytes: then the connection is reset when it is closed)."""
    s.sendall(raw)
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
        if read_limit is not None and len(got) >= read_limit:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            break
    return got


def request(port, raw, read_limit=None, timeout=20, source="127.0.0.1"):
    """exchange() on a new connection from the loopback address `source`. Errors are part of
    the load, not of the result: the answer is then the error's name."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as s:
            return exchange(s, raw, read_limit)
    except OSError as e:
        return type(e).__name__.encode()


class Admin:
    def __init__(self, port):
        self.url = "http://127.0.0.1:%d/" % port

    def __call__(self, kind, data=""):
        body = ("<message><type>request</type><adminlogindata><username>admin</username>"
                "<password></password></adminlogindata><requestType>%s</requestType><data>%s"
                "</data></message>" % (kind, data)).encode()
        try:
            req = urllib.request.Request(self.url, data=body, headers={"Content-Type": "text/xml"})
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.read().decode(errors="replace")
        except OSError as e:
            return "ERROR " + str(e)


def main():
    home = tempfile.mkdtemp(prefix="zv_tsan_load_")
    admin_port, secure_port, site_port, proxy_port, flaky_port, tls_port, blog_port, fwd2_port = \
        free_ports(8)
    files = os.path.join(home, "www")
    os.makedirs(files)
    for i in range(20):
        with open(os.path.join(files, "f%d.html" % i), "w") as f:
            f.write("<html><body>" + ("file %d " % i) * (200 * (i + 1)) + "</body></html>")
    cache_a, port_a = start_cache_backend("a")
    flaky = start_file_server(flaky_port, files)
    shutil.copy("/usr/share/GeoIP/GeoIP.dat", home)

    pool = ("127.0.0.1:%d/*50*-2*128*0*0*http://127.0.0.1:%d/_count?p=x,"
            "127.0.0.1:%d/*50*-2*128*0*0*http://127.0.0.1:%d/f0.html"
            % (port_a, port_a, flaky_port, flaky_port))
    with open(os.path.join(home, "ZV.ini"), "w") as f:
        f.write("[AdminServer]\nIP=127.0.0.1\nPort=%d\nSecurePort=%d\n"
                "[ServerData]\nRunWebServerNextTime=0\nDiskCacheFolder=%s\n"
                "[CProxyServerData]\nRunWebServerNextTime=0\n"
                "[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=0\n"
                % (admin_port, secure_port, os.path.join(home, "cache")))
    with open(os.path.join(home, "ZV - Shop.ini"), "w") as f:
        f.write("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=%d\nClientsPerThread=2\n"
                "SecureWebServerPort=%d\n"
                "[HTTPServerData]\nDomain Count=2\nDomain0=*://*/f/\nDomain1=*://*\n"
                "Servers=%s\nSettings=No***0**0***0*0****,No***0**0***0*0****\n"
                "Max Failure Limit=2\nFailure Reset Period=1\n"
                "TargetServers=http://127.0.0.1:%d/,http://127.0.0.1:%d/\n"
                "[HTTPServerData-*://*/f/]\nTargetServers=http://127.0.0.1:%d/\n"
                % (site_port, tls_port, pool, port_a, flaky_port, flaky_port))
    with open(os.path.join(home, "ZV - fwd.ini"), "w") as f:
        f.write("[CProxyServerData]\nWebServerPort=%d\nClientsPerThread=2\n" % proxy_port)

    notify_path = os.path.join(home, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(120)
    env = dict(os.environ, ZV_HOME=home, NOTIFY_SOCKET=notify_path)
    stderr_path = os.path.join(home, "stderr.txt")
    engine = subprocess.Popen([ENGINE], env=env, stdin=subprocess.DEVNULL,
                              stderr=open(stderr_path, "w"))
    while notify.recv(256) != b"READY=1":
        pass
    admin = Admin(admin_port)
    print("engine ready; home", home, flush=True)
    print(admin("ADD_NEW_CPROXY_SERVER", "<serverName>fwd</serverName>")[-80:], flush=True)
    admin("SET_CPROXY_CACHE_OPTIONS", "<serverName>fwd</serverName><serveStaleCache>false"
          "</serveStaleCache><cacheExceptionsExtensions></cacheExceptionsExtensions>"
          "<overrideServerFrequency>false</overrideServerFrequency><verifyFrequencyExtensions>"
          "</verifyFrequencyExtensions><frequencyLevels></frequencyLevels>"
          "<cachePreserveExpiresHeader>false</cachePreserveExpiresHeader><cacheWaitTimeout>2000"
          "</cacheWaitTimeout><enableRAMCache>true</enableRAMCache><enableDiskCache>true"
          "</enableDiskCache>")

    shop = "<serverName>Shop</serverName>"
    fwd = "<serverName>fwd</serverName>"
    def new_rule(url):
        return [("ADD_URL_DATA", shop + "<URL>%s</URL>" % url),
                ("SET_URL_DATA", shop + "<URL>%s</URL><serversAssignmentData>http://127.0.0.1:%d/"
                 "</serversAssignmentData><authMode>0</authMode>" % (url, port_a))]

    for kind, data in [
            ("CREATE_CERTIFICATE", shop + "<SNIDomain>*</SNIDomain><commonName>shop.example"
             "</commonName><countryCode>US</countryCode><state></state><city></city><contactEmail>"
             "</contactEmail><keySize>2048</keySize><organization>Example</organization>"
             "<organizationUnit></organizationUnit><assignCertToServer>true</assignCertToServer>"
             "<certFile>shop.pem</certFile><privateKey>shop.key</privateKey>"),
            ("RESTART_RPROXY_SERVER", shop + "<serverType>secure</serverType>")] + new_rule(
                "*://*/auth/") + [
            ("ADD_AUTH_USER", shop + "<URL>*://*/auth/</URL><authUsername>alice</authUsername>"
             "<authUserPassword>s3cret</authUserPassword>"),
            ("SET_AUTH_MODE", shop + "<URL>*://*/auth/</URL><authMode>1</authMode>")] + new_rule(
                "*://*/browse") + [
            ("SET_WEBPROXY_THROUGH_URL_RULE_ENABLED", shop + "<URL>*://*/browse</URL>"
             "<webProxyThroughURLRuleEnabled>true</webProxyThroughURLRuleEnabled>"),
            ("ADD_CPROXY_AUTH_USER", fwd + "<authUsername>bob</authUsername><authUserPassword>pw"
             "</authUserPassword>")]:
        print(kind, admin(kind, data)[-60:], flush=True)

    stop = threading.Event()
    counts = {"tls": 0, "site": 0, "proxy": 0, "drop": 0, "admin": 0}
    statuses = {}
    lock = threading.Lock()

    def count(kind, answer=b"x"):
        status = (answer[9:12] if answer.startswith(b"HTTP/") else answer[:20]).decode(errors="replace")
        with lock:
            counts[kind] += 1
            statuses[kind + " " + status] = statuses.get(kind + " " + status, 0) + 1
        if not answer.startswith(b"HTTP/") and answer != b"x":
            time.sleep(0.05)  # a listener that is down or restarting: no busy loop on it

    def site_client(seed):
        rnd = random.Random(seed)
        while not stop.is_set():
            path = rnd.choice(["/c%d?bytes=%d" % (rnd.randrange(30), rnd.choice([100, 5000, 70000])),
                               "/f/f%d.html" % rnd.randrange(20),
                               "/n%d?cc=no-store&bytes=3000" % rnd.randrange(1000),
                               "/g%d?gz=6&bytes=20000&type=text/html" % rnd.randrange(10)])
            if rnd.random() < 0.1:
                path = "/browse?url=" + urllib.parse.quote(
                    "http://localhost:%d/w%d?bytes=2000&type=text/html" % (port_a, rnd.randrange(20)), safe="")
            if rnd.random() < 0.05:
                subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "20",
                                rnd.choice(["--digest", "--basic", "--anyauth"]), "-u", "alice:s3cret",
                                "http://127.0.0.1:%d/auth/d%d?bytes=500" % (site_port, rnd.randrange(9))])
                count("site")
                continue
            keep = rnd.random() < 0.5
            head = ("GET %s HTTP/1.1\r\nHost: shop.example\r\nAccept-Encoding: gzip\r\n%s\r\n"
                    % (path, "" if keep else "Connection: close\r\n"))
            if rnd.random() < 0.15:
                head = head.replace("Host: shop.example\r\n", "Host: shop.example\r\n"
                                    "Authorization: Basic YWxpY2U6czNjcmV0\r\n").replace(
                                        "GET /", "GET /auth/", 1)
            raw = head.encode() * (rnd.randrange(1, 4) if keep else 1)
            if keep:
                raw += ("GET /c1?bytes=10 HTTP/1.1\r\nHost: shop.example\r\n"
                        "Connection: close\r\n\r\n").encode()
            count("site", request(site_port, raw, source="127.0.0.%d" % rnd.randrange(1, 40)))

    def proxy_client(seed):
        rnd = random.Random(seed)
        while not stop.is_set():
            target = rnd.choice(["http://127.0.0.1:%d/p%d?bytes=%d" % (port_a, rnd.randrange(30),
                                                                      rnd.choice([200, 9000, 80000])),
                                 "http://localhost:%d/q%d?bytes=3000" % (port_a, rnd.randrange(30)),
                                 "http://127.0.0.1:%d/f%d.html" % (flaky_port, rnd.randrange(20))])
            auth = "Proxy-Authorization: Basic Ym9iOnB3\r\n" if rnd.random() < 0.7 else ""
            raw = ("GET %s HTTP/1.1\r\nHost: x\r\n%sConnection: close\r\n\r\n"
                   % (target, auth)).encode()
            count("proxy", request(proxy_port, raw, source="127.0.0.%d" % rnd.randrange(1, 40)))

    def tls_client(seed):
        rnd = random.Random(seed)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        session = None
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", tls_port), timeout=20) as raw:
                    with context.wrap_socket(raw, server_hostname=rnd.choice(["shop.example", "other.example"]),
                                             session=session if rnd.random() < 0.5 else None) as s:
                        got = exchange(s, b"GET /c%d?bytes=%d HTTP/1.1\r\nHost: shop.example\r\n"
                                       b"Connection: close\r\n\r\n"
                                       % (rnd.randrange(30), rnd.choice([100, 40000])))
                        session = s.session
                count("tls", got)
            except (OSError, ssl.SSLError):
                count("tls", b"error")
                time.sleep(0.05)

    def slow_client(seed):
        # Reads a large answer (often a cached copy) a little at a time, so that purges, tier
        # changes and replacements happen while it is being sent.
        rnd = random.Random(seed)
        while not stop.is_set():
            port, raw = rnd.choice([
                (site_port, b"GET /big%d?bytes=400000 HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n"
                 % rnd.randrange(5)),
                (proxy_port, b"GET http://127.0.0.1:%d/big%d?bytes=400000 HTTP/1.1\r\nHost: x\r\n"
                 b"Connection: close\r\n\r\n" % (port_a, rnd.randrange(5)))])
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.sendall(raw)
                    while s.recv(4096) and not stop.is_set():
                        time.sleep(0.01)
            except OSError:
                time.sleep(0.05)

    def dropping_client(seed):
        rnd = random.Random(seed)
        while not stop.is_set():
            port, raw = rnd.choice([
                (site_port, b"GET /big%d?bytes=400000 HTTP/1.1\r\nHost: s\r\n\r\n" % rnd.randrange(5)),
                (proxy_port, b"GET http://127.0.0.1:%d/big%d?bytes=400000 HTTP/1.1\r\nHost: x\r\n\r\n"
                 % (port_a, rnd.randrange(5))),
                (site_port, b"GET /slow?delay=300&bytes=1000 HTTP/1.1\r\nHost: s\r\n\r\n"),
            ])
            request(port, raw, read_limit=rnd.choice([1, 2000, 30000]), timeout=5)
            count("drop")

    rule_log = ("<domainName>*://*</domainName><fileLogsEnabled>%s</fileLogsEnabled>"
                "<screenLogsEnabled>true</screenLogsEnabled><logFormat>%d</logFormat>"
                "<logRotationDay>1</logRotationDay><logRotationHour>0</logRotationHour>"
                "<logFile>logs/shop%d.log</logFile><errorFileLogsEnabled>true</errorFileLogsEnabled>"
                "<errorScreenLogsEnabled>true</errorScreenLogsEnabled><errorLogRotationDay>1"
                "</errorLogRotationDay><errorLogRotationHour>0</errorLogRotationHour><errorLogFile>"
                "logs/shop-error.log</errorLogFile>")

    def admin_loop(seed):
        rnd = random.Random(seed)
        step = 0
        while not stop.is_set():
            step += 1
            commands = [
                ("GET_RPROXY_STATS", shop + "<lastReadTime>0</lastReadTime>"),
                ("GET_CPROXY_STATS", fwd + "<lastReadTime>0</lastReadTime>"),
                ("GET_RPROXY_ACTIONS_DATA", shop),
                ("GET_CPROXY_ACTIONS_DATA", fwd),
                ("GET_RPROXY_USER_COUNT", shop),
                ("GET_CPROXY_USER_COUNT", fwd),
                ("GET_RPROXY_STATUS", shop),
                ("GET_CPROXY_STATUS", fwd),
                ("GET_IP_STATUS", ""),
                ("GET_CACHE_DATA", ""),
                ("CLEAR_CACHE", ""),
                ("DELETE_CACHE_WITH_REGEX", "<regexList>%s</regexList>"
                 % rnd.choice(["/c1.*", "/big", "/p2", "Shop.*/c", "fwd"])),
                ("DELETE_CACHE_ENTRY", "<URL>http://shop.example/c2?bytes=5000</URL>"
                 "<ramOrDisk>0</ramOrDisk>"),
                ("SET_CACHE_OPTIONS", "<cacheMaxObjectSize>%d</cacheMaxObjectSize><cacheSize>%d"
                 "</cacheSize><diskCacheMaxObjectSize>2000</diskCacheMaxObjectSize><diskCacheSize>"
                 "%d</diskCacheSize><diskCacheFolder>%s</diskCacheFolder>"
                 % (rnd.choice([100, 1000]), rnd.choice([1, 8, 64]), rnd.choice([4, 100]),
                    os.path.join(home, rnd.choice(["cache", "cache", "cache2"])))),
                ("SET_RPROXY_LOG_SETTINGS", shop + rule_log % (rnd.choice(["true", "false"]),
                                                               rnd.choice([1, 2]), step % 3)),
                ("SET_RPROXY_LOG_FIELDS", shop + "<domainName>*://*</domainName><logFieldsString>"
                 + ",".join(rnd.choice(["true", "false"]) for _ in range(22)) + "</logFieldsString>"),
                ("GET_RPROXY_LOG_TEXT", shop + "<domainName>*://*</domainName><lastReadTime>0"
                 "</lastReadTime><screenLogMode>%d</screenLogMode>" % rnd.randrange(2)),
                ("CLEAR_RPROXY_SCREEN_LOGS", shop + "<domainName>*://*</domainName>"),
                ("SET_CPROXY_LOG_SETTINGS", fwd + "<fileLogsEnabled>%s</fileLogsEnabled>"
                 "<screenLogsEnabled>true</screenLogsEnabled><logFormat>%d</logFormat>"
                 "<logRotationDay>1</logRotationDay><logRotationHour>0</logRotationHour>"
                 "<logFile>logs/fwd%d.log</logFile>"
                 % (rnd.choice(["true", "false"]), rnd.choice([1, 2]), step % 2)),
                ("GET_CPROXY_LOG_TEXT", fwd + "<lastReadTime>0</lastReadTime>"),
                ("SET_RPROXY_IP_FIREWALL_MODE_DATA", shop + "<filterMode>%d</filterMode>"
                 "<filterData>192.0.2.%d,127.0.0.9</filterData>" % (rnd.choice([-1, 1]), step % 200)),
                ("SET_CPROXY_IP_FIREWALL_MODE_DATA", fwd + "<filterMode>%d</filterMode>"
                 "<filterData>192.0.2.%d</filterData>" % (rnd.choice([-1, 1]), step % 200)),
                ("SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", shop + "<filterMode>%d</filterMode>"
                 "<filterData>FR,DE</filterData>" % rnd.choice([-1, 1])),
                ("SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", shop + "<filterMode>%d</filterMode>"
                 "<filterData>bad.example</filterData>" % rnd.choice([-1, 1])),
                ("SET_RPROXY_DDOS_FIREWALL_SETTINGS", shop + "<ddosFirewallEnabled>%s"
                 "</ddosFirewallEnabled><ddosValidURLTimes>400</ddosValidURLTimes>"
                 "<ddosValidResetPeriod>120</ddosValidResetPeriod><ddosAllValidURLTimes>1000000"
                 "</ddosAllValidURLTimes><ddosAllValidResetPeriod>200</ddosAllValidResetPeriod>"
                 "<ddos404Times>60</ddos404Times><ddos4xxTimes>100</ddos4xxTimes>"
                 "<ddos404ResetPeriod>60</ddos404ResetPeriod><ddos4xxResetPeriod>240"
                 "</ddos4xxResetPeriod><ddosAllResetPeriod>1</ddosAllResetPeriod>"
                 "<ddosIgnoreQueryString>true</ddosIgnoreQueryString>" % rnd.choice(["true", "false"])),
                ("SET_RPROXY_DDOS_EXCEPTIONS", shop + "<IPList>127.0.0.%d</IPList>" % (step % 9 + 2)),
                ("SET_CPROXY_DDOS_FIREWALL_SETTINGS", fwd + "<ddosFirewallEnabled>%s"
                 "</ddosFirewallEnabled><ddosValidURLTimes>100000</ddosValidURLTimes>"
                 "<ddosValidResetPeriod>120</ddosValidResetPeriod><ddosAllValidURLTimes>1000000"
                 "</ddosAllValidURLTimes><ddosAllValidResetPeriod>200</ddosAllValidResetPeriod>"
                 "<ddos404Times>100000</ddos404Times><ddos404ResetPeriod>60</ddos404ResetPeriod>"
                 "<ddos4xxTimes>100000</ddos4xxTimes><ddos4xxResetPeriod>240</ddos4xxResetPeriod>"
                 "<ddosAllResetPeriod>1</ddosAllResetPeriod><ddosIgnoreQueryString>false"
                 "</ddosIgnoreQueryString>" % rnd.choice(["true", "false"])),
                ("SET_SERVERS_DATA", shop + "<serversData>%s</serversData>"
                 % pool.replace("*0*0*http", "*0*0*No*http").replace("*50*", "*%d*" % rnd.choice([30, 50]))),
                ("SET_URL_DATA", shop + "<URL>*://*</URL><serversAssignmentData>http://127.0.0.1:%d/"
                 ",http://127.0.0.1:%d/</serversAssignmentData><authMode>0</authMode>"
                 % (port_a, flaky_port)),
                ("ADD_URL_DATA", shop + "<URL>*://*/tmp%d/</URL>" % (step % 4)),
                ("REMOVE_URL_DATA", shop + "<URL>*://*/tmp%d/</URL>" % ((step + 2) % 4)),
                ("SET_BANDWIDTH_LIMIT", shop + "<URL>*://*</URL><bandwidthLimit>%d</bandwidthLimit>"
                 "<connectionsPerIP>0</connectionsPerIP><ulbwLimit>0</ulbwLimit><dlbwLimit>0"
                 "</dlbwLimit>" % rnd.choice([0, 0, 100000])),
                ("SET_HEADER_REWRITE_RULES", shop + "<requestRewriteRules>X-A: %d</requestRewriteRules>"
                 "<responseRewriteRules>X-B: %d</responseRewriteRules><rewriteRulesLineByLine>false"
                 "</rewriteRulesLineByLine><headerRewriteEnabled>%s</headerRewriteEnabled>"
                 % (step, step, rnd.choice(["true", "false"]))),
                ("SET_REG_EX_RULES", shop + "<URL>*://*</URL><urlRewriteEnabled>%s</urlRewriteEnabled>"
                 "<regExRules>^/zz(.*)$ /c$1</regExRules><regExIncludesDomain>false"
                 "</regExIncludesDomain>" % rnd.choice(["true", "false"])),
                ("SET_RPROXY_COMPRESSION_TYPES", shop + "<domainName>*://*</domainName>"
                 "<compressionExtensions>html,txt</compressionExtensions><compressionLevels>%d"
                 "</compressionLevels><compressionMaxSize>1000000</compressionMaxSize>"
                 "<compressionMinSize>100</compressionMinSize>" % rnd.choice([1, 6, 9])),
                ("SET_RPROXY_ERROR_PAGES", shop + "<domainName>*://*</domainName><Error401Page>"
                 "</Error401Page><Error403Page></Error403Page><Error404Page></Error404Page>"
                 "<Error501Page></Error501Page><adminEmail>a%d@example.com</adminEmail>" % step),
                ("FILTER_RPROXY_CLIENT_IP", shop + "<ip>192.0.2.%d</ip>" % (step % 250)),
                ("FILTER_CPROXY_CLIENT_IP", fwd + "<ip>192.0.2.%d</ip>" % (step % 250)),
                ("GET_RPROXY_OPTIONS", shop + "<domainName>*://*</domainName>"),
                ("GET_CPROXY_OPTIONS", fwd),
                ("SET_URL_EXACT_MATCH", shop + "<URL>*://*/f/</URL><exactMatch>false</exactMatch>"),
                ("SET_RPROXY_LOG_EXCEPTIONS", shop + "<IPList>192.0.2.%d</IPList>" % (step % 250)),
                ("SET_AUTH_MODE", shop + "<URL>*://*/auth/</URL><authMode>%d</authMode>"
                 % rnd.choice([0, 1, 2])),
                ("SET_AUTH_USER_PASSWORD", shop + "<URL>*://*/auth/</URL><authUsername>alice"
                 "</authUsername><authUserPassword>s3cret</authUserPassword>"),
                ("RESTART_RPROXY_SERVER", shop + "<serverType>%s</serverType>"
                 % rnd.choice(["http", "secure"])),
                ("RESTART_CPROXY_SERVER", fwd),
                ("STOP_CPROXY_SERVER", fwd),
                ("STOP_RPROXY_SERVER", shop + "<serverType>%s</serverType>" % rnd.choice(["http", "secure"])),
                ("SET_CPROXY_AUTH_MODE", fwd + "<authMode>%d</authMode>" % rnd.choice([0, 1, 2, 3])),
                ("SET_CPROXY_AUTH_USER_PASSWORD", fwd + "<authUsername>bob</authUsername>"
                 "<authUserPassword>pw</authUserPassword>"),
                ("SET_CPROXY_CONTENT_FILTER_SETTINGS", fwd + "<urlFilterEnabled>%s</urlFilterEnabled>"
                 "<contentFilterEnabled>%s</contentFilterEnabled><urlFilterData>p7;q3</urlFilterData>"
                 "<contentFilterData>file 3</contentFilterData>"
                 % (rnd.choice(["true", "false"]), rnd.choice(["true", "false"]))),
                ("SET_CPROXY_HEADER_FILTER_DATA", fwd + "<filterRequestHeaderList>X-Drop"
                 "</filterRequestHeaderList><filterRequestValueList>a</filterRequestValueList>"
                 "<filterResponseHeaderList>Server</filterResponseHeaderList>"
                 "<filterResponseValueList>x</filterResponseValueList>"),
                ("SET_CPROXY_COMPRESSION_TYPES", fwd + "<compressionExtensions>html,txt"
                 "</compressionExtensions><compressionLevels>%d</compressionLevels>"
                 "<compressionMaxSize>1000000</compressionMaxSize><compressionMinSize>100"
                 "</compressionMinSize>" % rnd.choice([1, 9])),
                ("SET_CPROXY_DDOS_EXCEPTIONS", fwd + "<IPList>127.0.0.1</IPList>"),
                ("SET_WEBPROXY_THROUGH_URL_RULE_ENABLED", shop + "<URL>*://*/browse</URL>"
                 "<webProxyThroughURLRuleEnabled>%s</webProxyThroughURLRuleEnabled>"
                 % rnd.choice(["true", "true", "false"])),
                ("SET_URL_EXACT_MATCH", shop + "<URL>*://*/browse</URL><exactMatch>%s</exactMatch>"
                 % rnd.choice(["true", "false"])),
                ("SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_ENABLED", shop + "<URL>*://*/auth/</URL>"
                 "<countryRestrictionEnabled>%s</countryRestrictionEnabled>" % rnd.choice(["true", "false"])),
                ("SET_URL_RULE_OPTIONS", shop + "<URL>*://*/f/</URL><preservePath>%s</preservePath>"
                 "<preserveTargetPath>false</preserveTargetPath><preserveRequestHost>%s"
                 "</preserveRequestHost>" % (rnd.choice(["true", "false"]), rnd.choice(["true", "false"]))),
                ("SET_RPROXY_URL_RULE_TRANSLATION_OPTIONS", shop + "<URL>*://*</URL><URLTranslate>%s"
                 "</URLTranslate><translateContent>%s</translateContent>"
                 % (rnd.choice(["true", "false"]), rnd.choice(["true", "false"]))),
                ("GET_URL_DATA", shop + "<URL>*://*</URL>"),
                ("GET_SERVERS_DATA", shop),
                ("GET_AUTH_USER_LIST", shop + "<URL>*://*/auth/</URL>"),
                ("EXPORT_USER_DATA", shop + "<URL>*://*/auth/</URL>"),
                ("RPROXY_ADD_SNI_DOMAIN", shop + "<SNIDomain>other.example</SNIDomain>"),
                ("RPROXY_REMOVE_SNI_DOMAIN", shop + "<SNIDomain>other.example</SNIDomain>"),
                ("GET_RPROXY_DOMAIN_LIST", shop),
                ("SET_RPROXY_CACHE_OPTIONS", shop + "<serveStaleCache>%s</serveStaleCache>"
                 "<GoogleAdwordsMode>false</GoogleAdwordsMode><cacheExceptionsExtensions>"
                 "</cacheExceptionsExtensions><overrideServerFrequency>false</overrideServerFrequency>"
                 "<verifyFrequencyExtensions></verifyFrequencyExtensions><frequencyLevels>"
                 "</frequencyLevels><cachePreserveExpiresHeader>false</cachePreserveExpiresHeader>"
                 "<enableRAMCache>%s</enableRAMCache><enableDiskCache>%s</enableDiskCache>"
                 "<ignoreRequestNoCache>false</ignoreRequestNoCache><cacheWaitTimeout>2000"
                 "</cacheWaitTimeout>" % (rnd.choice(["true", "false"]), rnd.choice(["true", "true", "false"]),
                                          rnd.choice(["true", "false"]))),
            ]
            if CALM:
                # Reads, purges and log and cache settings only: the sites keep serving.
                commands = [c for c in commands if c[0].startswith(("GET_", "CLEAR_", "DELETE_CACHE",
                                                                    "SET_CACHE", "SET_RPROXY_LOG",
                                                                    "SET_CPROXY_LOG", "EXPORT_"))]
            kind, data = rnd.choice(commands)
            admin(kind, data)
            count("admin")
        print("admin commands done", flush=True)

    def proxies_back():
        # A stopped proxy or listener is started again a moment later, so the load keeps going.
        while not CALM and not stop.wait(2.0):
            if "<serverRunning>false" in admin("CPROXY_SERVER_ACTIVE", fwd):
                admin("RESTART_CPROXY_SERVER", fwd)
            active = admin("RPROXY_SERVER_ACTIVE", shop)
            if "<serverRunning>false" in active:
                admin("RESTART_RPROXY_SERVER", shop + "<serverType>http</serverType>")
            if "<secureServerRunning>false" in active:
                admin("RESTART_RPROXY_SERVER", shop + "<serverType>secure</serverType>")

    def lifecycle():
        # A second site and a second content proxy are added and deleted again and again while
        # their clients keep asking.
        rnd = random.Random(11)
        while not CALM and not stop.is_set():
            with open(os.path.join(home, "ZV - Blog.ini"), "w") as f:
                f.write("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=%d\n"
                        "ClientsPerThread=2\nRunSecureWebServerNextTime=0\n[HTTPServerData]\n"
                        "Domain Count=1\nDomain0=*://*\nServers=127.0.0.1:%d/*50*-2*128*0*0*"
                        "http://127.0.0.1:%d/_count?p=y\nSettings=No***0**0***0*0****\n"
                        "TargetServers=http://127.0.0.1:%d/\n" % (blog_port, port_a, port_a, port_a))
            with open(os.path.join(home, "ZV - fwd2.ini"), "w") as f:
                f.write("[CProxyServerData]\nWebServerPort=%d\nClientsPerThread=2\n" % fwd2_port)
            admin("ADD_NEW_RPROXY_SERVER", "<serverName>Blog</serverName>")
            admin("ADD_NEW_CPROXY_SERVER", "<serverName>fwd2</serverName>")
            if stop.wait(rnd.uniform(0.5, 3.0)):
                break
            admin("GET_RPROXY_STATS", "<serverName>Blog</serverName><lastReadTime>0</lastReadTime>")
            admin("DELETE_RPROXY_SERVER", "<serverName>Blog</serverName>")
            admin("DELETE_CPROXY_SERVER", "<serverName>fwd2</serverName>")

    def lifecycle_client(seed):
        rnd = random.Random(seed)
        while not CALM and not stop.is_set():
            if rnd.random() < 0.5:
                raw = b"GET /b%d?bytes=%d HTTP/1.1\r\nHost: blog\r\nConnection: close\r\n\r\n" % (
                    rnd.randrange(9), rnd.choice([100, 50000]))
                got = request(blog_port, raw, timeout=5)
            else:
                raw = b"GET http://127.0.0.1:%d/b%d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % (
                    port_a, rnd.randrange(9))
                got = request(fwd2_port, raw, timeout=5)
            if not got.startswith(b"HTTP/"):
                time.sleep(0.05)

    def flapper():
        nonlocal flaky
        rnd = random.Random(7)
        while not CALM and not stop.wait(rnd.uniform(1.0, 4.0)):
            flaky.terminate()
            flaky.wait()
            if stop.wait(rnd.uniform(0.5, 3.0)):
                break
            flaky = start_file_server(flaky_port, files)

    threads = [threading.Thread(target=site_client, args=(i,)) for i in range(8)]
    threads += [threading.Thread(target=proxy_client, args=(100 + i,)) for i in range(6)]
    threads += [threading.Thread(target=tls_client, args=(400 + i,)) for i in range(3)]
    threads += [threading.Thread(target=slow_client, args=(600 + i,)) for i in range(2)]
    threads += [threading.Thread(target=dropping_client, args=(200 + i,)) for i in range(3)]
    threads += [threading.Thread(target=admin_loop, args=(300 + i,)) for i in range(2)]
    threads += [threading.Thread(target=flapper), threading.Thread(target=proxies_back),
                threading.Thread(target=lifecycle)]
    threads += [threading.Thread(target=lifecycle_client, args=(500 + i,)) for i in range(3)]
    for t in threads:
        t.daemon = True
        t.start()
    time.sleep(SECONDS)
    # Stopped under load: the clients keep asking while the engine goes down.
    engine.send_signal(signal.SIGTERM)
    try:
        code = engine.wait(timeout=180)
    except subprocess.TimeoutExpired:
        engine.kill()
        code = "killed after 180 s"
    stop.set()
    for t in threads:
        t.join(timeout=30)
    print("counts", counts, flush=True)
    print("answers", sorted(statuses.items()), flush=True)
    print("engine exit", code, flush=True)
    with open(stderr_path) as f:
        print("engine's standard error:\n" + f.read(), flush=True)
    flaky.terminate()
    cache_a.stdin.close()
    cache_a.wait()
    if not os.environ.get("ZV_KEEP_HOME"):
        shutil.rmtree(home, ignore_errors=True)
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
