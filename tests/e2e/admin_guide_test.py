#!/usr/bin/env python3
"""Runs every example of docs/administration.md against the real engine, so the guide cannot go
stale: the "sh" blocks in order in one shell (the "sh setup" block is the reader's own settings:
the test gives its own), each compared with the "reply" block after it line by line, "..."
matching any text. Then checks that the reference lists every request type of the protocol
catalogue with its fields and reply fields, that its glossary explains every field name, and
that the set-up example uses no port a first start takes and an absolute program folder. Before
the examples, the publishing block runs once with a program folder that does not exist: its
settings file cannot be written, and nothing after that write may run (no site is added).

The engine runs in a program folder of its own, its administration server, the published
site's HTTP and HTTPS listeners and the content proxy on ports chosen at run time (its "Default"
site and content proxy are kept from ports 80 and 8080). The back end is the guide's own "sh
backend" block, run with the test's settings: Python's http.server, whose start line is its
readiness handshake. After the examples the engine starts again in the same folder: the
first-start block stopped every "Default" listener, so that start says nothing of the "Default"
site's HTTPS listener, which the first start did.

The NAT examples ("sh nat" blocks for this machine, "sh lan" for a machine of its LAN) need the
packet redirector and a LAN: tests/netns/admin_guide_nat_test.sh builds the namespaces, starts
zvndis and the engine in them and runs this script with --nat, which runs only those blocks,
each in its namespace.

Usage: admin_guide_test.py ZVENGINE SOURCE_DIR
       admin_guide_test.py --nat SOURCE_DIR   (environment: ZV, ZV_HOME, LAN_ADAPTER, WEB,
                                               RIG_ROUTER, RIG_LAN)
"""
import fcntl
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

ENGINE, SOURCE = sys.argv[1], sys.argv[2]
NAT = ENGINE == "--nat"
GUIDE = os.path.join(SOURCE, "docs", "administration.md")
CATALOGUE = os.path.join(SOURCE, "protocol", "message_catalogue.cpp")
failures = []


def fail(text):
    failures.append(text)
    print("FAILED: " + text, flush=True)


def guide_blocks(text):
    """[(info, body)] of the fenced blocks, in order."""
    return [(m.group(1).strip(), m.group(2))
            for m in re.finditer(r"^```([^\n]*)\n(.*?)^```$", text, re.S | re.M)]


_held_port_locks = []


def free_ports(count):
    """Loopback ports below the kernel's ephemeral range, each held by a lock file for this
    process's life, so tests running beside this one (which take theirs the same way) never
    choose the same port before the engine binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    high = max(ephemeral_low - 1, 2048)
    low = max(1025, high - 12000)
    folder = "/tmp/zv-test-ports"
    os.makedirs(folder, exist_ok=True)
    candidates = list(range(low, high + 1))
    random.shuffle(candidates)
    ports = []
    for port in candidates:
        if len(ports) == count:
            break
        lock = open(os.path.join(folder, str(port)), "a+")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                lock.close()
                continue
        _held_port_locks.append(lock)
        ports.append(port)
    return ports


def line_matches(expected, actual):
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, actual) is not None


def examples_of(blocks, kinds):
    """[(info, body, reply)] of the "sh" blocks of the given kinds; reply is None when no "reply"
    block follows."""
    examples = []
    for i, (info, body) in enumerate(blocks):
        if info in kinds:
            follows = i + 1 < len(blocks) and blocks[i + 1][0] == "reply"
            examples.append((info, body, blocks[i + 1][1] if follows else None))
    if not examples:
        fail("no examples of kind %s found in the guide" % " or ".join(kinds))
    return examples


def compare(body, reply, output):
    if reply is None:
        return
    expected = reply.rstrip("\n").split("\n")
    actual = output.rstrip("\n").split("\n")
    if len(expected) != len(actual) or not all(
            line_matches(e, a) for e, a in zip(expected, actual)):
        fail("example\n%s\nanswered\n%s\nnot\n%s" % (body, output, reply))


def check_reference(text):
    source = open(CATALOGUE).read()
    requests = re.findall(r"AddRequestType\((\w+), \{([^}]*)\}\)", source)
    replies = dict(re.findall(r"AddResponseType\((\w+), \{([^}]*)\}\)", source))

    def names(fields):
        return ", ".join(f.strip() for f in fields.split(",") if f.strip()) or "—"

    listed = re.findall(r"^- `(\w+)` \((.*?)\) → (.*)$", text, re.M)
    documented = {name: (fields, reply) for name, fields, reply in listed}
    for name, fields in requests:
        if name not in documented:
            fail("the reference lacks " + name)
        elif documented[name] != (names(fields), names(replies.get(name, ""))):
            fail("the reference of %s differs from the catalogue: %s" % (name, documented[name]))
    extra = set(documented) - {name for name, _ in requests}
    if extra:
        fail("the reference lists unknown request types: " + ", ".join(sorted(extra)))

    # Every field name of the catalogue has its line in the glossary (names are case-sensitive:
    # "userName" and "username" are two fields), and the glossary names no other.
    fields = {f.strip() for _, listed_fields in list(requests) + list(replies.items())
              for f in listed_fields.split(",") if f.strip()}
    glossary = text.split("<!-- glossary -->", 1)
    explained = re.findall(r"^- `(\w+)` — \S", glossary[1], re.M) if len(glossary) == 2 else []
    missing = fields - set(explained)
    if missing:
        fail("the glossary lacks the fields " + ", ".join(sorted(missing, key=str.lower)))
    unknown = set(explained) - fields
    if unknown:
        fail("the glossary explains unknown fields: " + ", ".join(sorted(unknown)))
    twice = {name for name in explained if explained.count(name) > 1}
    if twice:
        fail("the glossary explains these fields twice: " + ", ".join(sorted(twice)))


# The ports a first start takes: the "Default" site (80, and 443 once it has a certificate), the
# "Default" content proxy (8080) and the administration server (30033, 30034).
FIRST_START_PORTS = {80, 443, 8080, 30033, 30034}


def check_setup(text):
    """The reader's settings must work beside a first start: a back end, site or proxy example
    on a port the engine already holds would not bind, or reach the wrong listener. Only the
    administration server's own address (ZV) names one of them. The program folder is absolute:
    the engine reads a relative path in a command from its program folder, the shell from its
    current folder, and "$ZV_HOME/..." must name one file for both."""
    setup = [body for info, body in guide_blocks(text) if info == "sh setup"]
    if len(setup) != 1:
        fail("the guide has %d set-up blocks, not one" % len(setup))
        return
    settings = dict(re.findall(r"^\s*(\w+)=(\S*)", setup[0], re.M))
    if not settings.get("ZV_HOME", "").startswith("/"):
        fail("the set-up example's ZV_HOME=%s is not an absolute path"
             % settings.get("ZV_HOME", "(missing)"))
    for name, value in settings.items():
        if name == "ZV":
            continue
        ports = re.findall(r"^(\d+)$|:(\d+)(?:/|$)", value)
        for port in {int(a or b) for a, b in ports}:
            if port in FIRST_START_PORTS:
                fail("the set-up example %s=%s uses port %d, which a first start takes"
                     % (name, value, port))


# What a start prints while the "Default" site's HTTPS listener is on and has no certificate.
DEFAULT_HTTPS_NOTICE = "Site Default: the HTTPS listener on port 443 is off"


def start_backend(text, settings, folder):
    """The guide's own back-end block, run with the test's settings; its http.server in a
    process group of its own. The group, or None with a failure said."""
    blocks = [body for info, body in guide_blocks(text) if info == "sh backend"]
    if len(blocks) != 1:
        fail("the guide has %d back-end blocks, not one" % len(blocks))
        return None
    # The shell waits for its background server, so the group stays the test's child.
    backend = subprocess.Popen(
        ["bash", "-c", "\n".join(["set -u"] + settings + [blocks[0], "wait"])],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
        start_new_session=True, env=dict(os.environ, PYTHONUNBUFFERED="1", TMPDIR=folder))
    ready, _, _ = select.select([backend.stdout], [], [], 60)
    started = backend.stdout.readline() if ready else ""
    port = next(s.split(":")[-1] for s in settings if s.startswith("BACKEND="))
    # Bound to loopback alone, at the port of BACKEND.
    if not started.startswith("Serving HTTP on 127.0.0.1 port %s " % port):
        fail("the guide's back end did not start on 127.0.0.1:%s: %r" % (port, started))
    return backend


def zv_function(text):
    """The guide's "zv" function, or None with a failure said."""
    zv = re.search(r"^zv\(\) \{\n.*?^\}$", text, re.S | re.M)
    if not zv:
        fail("the guide's zv function was not found")
        return None
    return zv.group(0)


def check_publishing_fails_closed(text, settings, home):
    """The block that writes "ZV - Shop.ini" and adds the site, run with a program folder that
    does not exist: the write fails, and the site is not added."""
    blocks = [body for info, body in guide_blocks(text)
              if info == "sh" and "ZV - Shop.ini" in body and "ADD_NEW_RPROXY_SERVER" in body]
    zv = zv_function(text)
    if zv is None:
        return
    if len(blocks) != 1:
        fail("the guide has %d publishing blocks, not one" % len(blocks))
        return
    missing = os.path.join(home, "no-such-folder")
    # Should the block go on all the same, the site it adds finds these settings in the engine's
    # folder and opens no listener (never one on port 80 of every address).
    guard = os.path.join(home, "ZV - Shop.ini")
    with open(guard, "w") as ini:
        ini.write("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nRunWebServerNextTime=0\n"
                  "RunSecureWebServerNextTime=0\n")
    script = (["set -u"] + [s for s in settings if not s.startswith("ZV_HOME=")] +
              ["ZV_HOME=" + missing, zv, blocks[0], 'echo "@@status $?"',
               "zv INITIALIZE </dev/null"])
    run = subprocess.run(["bash", "-c", "\n".join(script)], capture_output=True, text=True,
                         timeout=60)
    os.unlink(guard)
    status = re.search(r"^@@status (\d+)$", run.stdout, re.M)
    if not status or status.group(1) == "0":
        fail("the publishing block did not fail without its program folder:\n" + run.stdout)
    if "No such file or directory" not in run.stderr:
        fail("the publishing block's write did not fail as expected: " + run.stderr)
    if "ADD_NEW_RPROXY_SERVER" in run.stdout:
        fail("the publishing block went on after its failed write:\n" + run.stdout)
    initialize = run.stdout[status.end():] if status else ""
    if "<responseType>INITIALIZE</responseType>" not in initialize or "Shop" in initialize:
        fail("after the failed publishing block the engine answered INITIALIZE with\n"
             + initialize)
    if os.path.exists(missing):
        fail("the publishing block made the program folder it lacked")


def start_engine(home, stderr_name):
    """The engine in its program folder, once it says it is ready; None with a failure said."""
    notify_path = os.path.join(home, "notify")
    if os.path.exists(notify_path):
        os.unlink(notify_path)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    environment = dict(os.environ, ZV_HOME=home, NOTIFY_SOCKET=notify_path)
    stderr_path = os.path.join(home, stderr_name)
    with open(stderr_path, "w") as stderr:
        engine = subprocess.Popen([ENGINE], env=environment, stdout=subprocess.DEVNULL,
                                  stderr=stderr)
    with notify:
        ready, _, _ = select.select([notify], [], [], 60)
        said = notify.recv(256) if ready else b""
    if said != b"READY=1":
        fail("the engine did not start: " + open(stderr_path).read())
        stop_engine(engine)
        return None
    return engine


def stop_engine(engine):
    engine.send_signal(signal.SIGTERM)
    try:
        if engine.wait(60) != 0:
            fail("the engine ended with %d" % engine.returncode)
    except subprocess.TimeoutExpired:
        engine.kill()
        engine.wait()
        fail("the engine did not stop")


def main():
    text = open(GUIDE).read()
    check_reference(text)
    check_setup(text)
    home = tempfile.mkdtemp(prefix="zv_guide_")
    engine = backend = None
    try:
        admin, secure, site, site_tls, proxy, backend_port = free_ports(6)
        with open(os.path.join(home, "ZV.ini"), "w") as ini:
            # The "Default" listeners' built-in ports 80 and 8080 are not for tests.
            ini.write("[AdminServer]\nIP=127.0.0.1\nPort=%d\nSecurePort=%d\n"
                      "[ServerData]\nRunWebServerNextTime=0\n"
                      "[CProxyServerData]\nRunWebServerNextTime=0\n" % (admin, secure))
        # The reader's settings replaced by the test's.
        settings = ["ZV=http://127.0.0.1:%d/" % admin, "BACKEND=127.0.0.1:%d" % backend_port,
                    "PORT=%d" % site, "TLSPORT=%d" % site_tls, "PROXYPORT=%d" % proxy,
                    "ZV_HOME=" + home]
        backend = start_backend(text, settings, home)
        if backend is None or failures:
            return
        engine = start_engine(home, "stderr.txt")
        if engine is None:
            return
        if DEFAULT_HTTPS_NOTICE not in open(os.path.join(home, "stderr.txt")).read():
            fail("the first start did not say that the Default site's HTTPS listener is off")
        check_publishing_fails_closed(text, settings, home)

        # The examples in one shell, a marker before each.
        script = ["set -u"] + settings
        examples = examples_of(guide_blocks(text), ["sh"])
        for number, (_, body, _) in enumerate(examples):
            script += ["echo '@@example %d'" % number, body]
        run = subprocess.run(["bash", "-c", "\n".join(script)], capture_output=True, text=True,
                             timeout=300)
        outputs = re.split(r"^@@example \d+\n", run.stdout, flags=re.M)[1:]
        if run.returncode != 0 or len(outputs) != len(examples):
            fail("the examples stopped (exit %d): %s" % (run.returncode, run.stderr))
        for (_, body, reply), output in zip(examples, outputs):
            compare(body, reply, output)

        stop_engine(engine)
        engine = start_engine(home, "stderr-again.txt")
        if engine is not None:
            again = open(os.path.join(home, "stderr-again.txt")).read()
            if DEFAULT_HTTPS_NOTICE in again:
                fail("the start after the first-start block still says that the Default site's "
                     "HTTPS listener is off:\n" + again)
    finally:
        if engine is not None:
            stop_engine(engine)
        if backend is not None:
            os.killpg(backend.pid, signal.SIGTERM)
            backend.wait()
        shutil.rmtree(home, ignore_errors=True)


def main_nat():
    """The NAT examples, each in its own shell in its namespace, after the reader's settings
    (replaced by the rig's) and the guide's "zv" function."""
    text = open(GUIDE).read()
    blocks = guide_blocks(text)
    zv = zv_function(text)
    if zv is None:
        return
    prelude = ["set -u"] + ["%s=%s" % (name, os.environ[name])
                            for name in ("ZV", "ZV_HOME", "LAN_ADAPTER", "WEB")] + [zv]
    namespaces = {"sh nat": os.environ["RIG_ROUTER"], "sh lan": os.environ["RIG_LAN"]}
    for info, body, reply in examples_of(blocks, list(namespaces)):
        run = subprocess.run(["ip", "netns", "exec", namespaces[info], "bash", "-c",
                              "\n".join(prelude + [body])],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0 and reply is None:
            fail("example\n%s\nstopped (exit %d): %s" % (body, run.returncode, run.stderr))
        compare(body, reply, run.stdout)


if NAT:
    main_nat()
else:
    main()
if failures:
    sys.exit(1)
print("every %sexample of the administration guide: passed" % ("NAT " if NAT else ""))
