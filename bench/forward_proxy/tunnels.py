"""The tunnel part of the forward-proxy benchmark: a local source and sink, and a client that opens
CONNECT tunnels through a proxy to it and moves a fixed pattern both ways, every byte checked."""
import socket
import threading

BLOCK = 1 << 20
PATTERN = bytes((i * 13 + 5) & 0xFF for i in range(BLOCK))


def _send(sock, blocks, errors):
    try:
        view = memoryview(PATTERN)
        for _ in range(blocks):
            sock.sendall(view)
    except OSError as e:
        errors.append(f"send: {e}")


def _receive(sock, blocks, errors, early=b""):
    """Reads `blocks` blocks (the first starting with the `early` bytes already read) and checks
    each against the pattern."""
    buffer = bytearray(BLOCK)
    view = memoryview(buffer)
    try:
        for index in range(blocks):
            got = 0
            if index == 0 and early:
                got = len(early)
                buffer[:got] = early
            while got < BLOCK:
                n = sock.recv_into(view[got:], BLOCK - got)
                if n == 0:
                    errors.append(f"closed after {index * BLOCK + got} bytes")
                    return
                got += n
            if buffer != PATTERN:
                errors.append(f"block {index} differs")
                return
    except OSError as e:
        errors.append(f"receive: {e}")


def _both_ways(sock, blocks, errors, early=b""):
    """Sends and receives `blocks` blocks at once; neither side half-closes (a proxy may end the
    whole tunnel on one side's end)."""
    sender = threading.Thread(target=_send, args=(sock, blocks, errors))
    sender.start()
    _receive(sock, blocks, errors, early)
    sender.join()


class SourceSink(threading.Thread):
    """Accepts connections; on each, sends `blocks` pattern blocks while it reads and checks as
    many. Errors are collected in `errors`."""

    def __init__(self, blocks):
        super().__init__(daemon=True)
        self.blocks = blocks
        self.errors = []
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(256)
        self.port = self.server.getsockname()[1]
        self.workers = []

    def run(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            worker = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            worker.start()
            self.workers.append(worker)

    def _serve(self, conn):
        with conn:
            _both_ways(conn, self.blocks, self.errors)

    def close(self):
        self.server.close()


def open_tunnel(proxy_port, target_port):
    """(socket, the target's bytes that came with the answer) through the proxy's CONNECT tunnel
    to 127.0.0.1:target_port, or an error text."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
    s.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n"
              .encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            s.close()
            return f"closed before the CONNECT answer ({head[:60]!r})"
        head += chunk
    status_line = head.split(b"\r\n", 1)[0]
    if b" 200" not in status_line:
        s.close()
        return f"CONNECT answered {status_line.decode('latin-1')}"
    s.settimeout(120)
    return s, head[head.index(b"\r\n\r\n") + 4:]


def move(proxy_port, target_port, tunnels, blocks_each):
    """`tunnels` tunnels at once, each moving `blocks_each` blocks both ways; returns the errors."""
    errors = []
    socks = []
    for _ in range(tunnels):
        t = open_tunnel(proxy_port, target_port)
        if isinstance(t, str):
            errors.append(t)
        else:
            socks.append(t)
    workers = [threading.Thread(target=_both_ways, args=(s, blocks_each, errors, early))
               for s, early in socks]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for s, _ in socks:
        s.close()
    return errors
