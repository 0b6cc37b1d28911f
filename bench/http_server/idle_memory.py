"""Memory of idle keep-alive connections: N clients each send one request, read the whole
answer and stay connected; the server's resident memory (VmRSS of every process of the server,
from /proc) before and after, divided by N, is the cost of one idle connection."""
import os
import resource
import selectors
import socket


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def hold_idle(port, path, count, pids_of):
    """Opens count keep-alive connections, one request each; returns (KiB before, KiB after,
    connections held)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 1000)), hard))
    before = rss_kib(pids_of())
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    socks = []
    pending = {}
    try:
        for i in range(count):
            s = socket.socket()
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            s.setblocking(False)
            socks.append(s)
            pending[s] = b""
            sel.register(s, selectors.EVENT_READ)
            # Keep the number of unanswered requests bounded.
            while len(pending) > 200:
                drain(sel, pending)
        while pending:
            if not drain(sel, pending):
                break
        after = rss_kib(pids_of())
        return before, after, len(socks) - len(pending)
    finally:
        for s in socks:
            s.close()


def drain(sel, pending):
    events = sel.select(timeout=10)
    if not events:
        return False
    for key, _ in events:
        s = key.fileobj
        try:
            data = s.recv(262144)
        except BlockingIOError:
            continue
        if not data:
            sel.unregister(s)
            pending.pop(s, None)
            continue
        buf = pending[s] + data
        head_end = buf.find(b"\r\n\r\n")
        if head_end >= 0:
            head = buf[:head_end].decode("latin-1").lower()
            length = 0
            for line in head.split("\r\n"):
                if line.startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            if len(buf) >= head_end + 4 + length:
                sel.unregister(s)
                pending.pop(s)
                continue
        pending[s] = buf
    return True
