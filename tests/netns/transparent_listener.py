"""A stand-in for the content proxy's transparent listener: answers every HTTP request with the
destination the client first addressed, as the driver's GetProxyPortInfo tells it.

usage: transparent_listener.py ADDRESS PORT ZVNDISCTL SOCKET
"""
import socket
import subprocess
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GET_PROXY_PORT_INFO = "0x83002150"
ZVNDISCTL, SOCKET = sys.argv[3], sys.argv[4]


def first_destination(client_address, client_port):
    record = socket.inet_aton(client_address) + client_port.to_bytes(2, "big") + bytes(7)
    done = subprocess.run([ZVNDISCTL, "-s", SOCKET, "raw", GET_PROXY_PORT_INFO, "13", record.hex()],
                          capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        return "unknown"
    answer = bytes.fromhex(done.stdout.strip())
    return "%s:%d" % (socket.inet_ntoa(answer[6:10]), int.from_bytes(answer[10:12], "big"))


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("destination %s\n" % first_destination(*self.client_address)).encode()
        self.send_response(200)
        # No length: the answer ends with the connection, so this side always closes first and
        # the client's port is free again at once (a client that closed first would hold it in
        # TIME_WAIT, and the test binds the same client port twice).
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
