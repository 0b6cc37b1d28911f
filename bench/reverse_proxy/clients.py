"""Small clients of the memory and under-load checks: a holder of many idle keep-alive
connections, a slow reader of one large download, and slowloris clients."""
import selectors
import socket
import threading
import time


def _request(path, host="bench"):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()


def _read_response(sock, limit=10.0, headers=None):
    """Reads one response with a Content-Length body; returns (status, body bytes). With a dict
    `headers`, fills it with the answer's headers (names in lower case)."""
    sock.settimeout(limit)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if headers is not None:
            headers[name.strip().lower()] = value.strip()
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        rest += chunk
    return status, rest


def fetch(port, path, host="bench", limit=10.0, headers=None):
    """One request on a new connection: (status, body, seconds); `headers` as _read_response."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(_request(path, host))
        status, body = _read_response(s, limit, headers)
    return status, body, time.monotonic() - start


def hold_idle(port, count, source, path, batch=500):
    """`count` connections from address `source`, each after one request, kept alive. Returns
    (the sockets answered 200 and kept open, the answers that were not 200 by status)."""
    socks, refused = [], {}
    for first in range(0, count, batch):
        group = []
        for _ in range(min(batch, count - first)):
            s = socket.socket()
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(_request(path))
            group.append(s)
        for s in group:
            try:
                status, _ = _read_response(s)
            except OSError:
                status = "closed"
            if status == 200:
                socks.append(s)
            else:
                refused[status] = refused.get(status, 0) + 1
                s.close()
    return socks, refused


def slow_download(port, path, rate, source="127.0.0.1", on_tick=None):
    """Reads `path` at about `rate` bytes/s with a small receive buffer; returns the body bytes
    counted (the head excluded). `on_tick` is called about ten times a second."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(_request(path))
    s.settimeout(30)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head")
        head += chunk
    head, rest = head.split(b"\r\n\r\n", 1)
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n")
                  if l.lower().startswith(b"content-length:"))
    got = len(rest)
    start = last_tick = time.monotonic()
    while got < length:
        chunk = s.recv(min(65536, length - got))
        if not chunk:
            break
        got += len(chunk)
        now = time.monotonic()
        ahead = got / rate - (now - start)
        if ahead > 0:
            time.sleep(ahead)
        if on_tick and now - last_tick >= 0.1:
            on_tick()
            last_tick = now
    s.close()
    return got, length


class Slowloris(threading.Thread):
    """`count` clients from `source` that send a request line, then a header line every
    `interval` seconds, never ending the head; records when the server closes each."""

    def __init__(self, port, count, source, interval=10.0):
        super().__init__(daemon=True)
        self.port, self.count, self.source, self.interval = port, count, source, interval
        self.opened = self.closed_after = None
        self.stop_flag = threading.Event()
        self.ready = threading.Event()

    def run(self):
        sel = selectors.DefaultSelector()
        socks = {}
        for _ in range(self.count):
            s = socket.socket()
            s.bind((self.source, 0))
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: bench\r\n")
            s.setblocking(False)
            socks[s] = time.monotonic()
            sel.register(s, selectors.EVENT_READ)
        self.opened = time.monotonic()
        self.closed_after = []
        self.ready.set()
        next_line = self.opened + self.interval
        while socks and not self.stop_flag.is_set():
            for key, _ in sel.select(timeout=0.2):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:  # closed by the server (or an answer, then a close)
                    self.closed_after.append(time.monotonic() - socks.pop(s))
                    sel.unregister(s)
                    s.close()
            if time.monotonic() >= next_line:
                for s in list(socks):
                    try:
                        s.send(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
                next_line += self.interval
        for s in socks:
            s.close()
        self.still_open = len(socks)
