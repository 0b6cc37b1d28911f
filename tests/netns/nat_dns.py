#!/usr/bin/env python3
"""Asks for "zv.test" once at each SERVER (at the same time) and checks each answer.

    nat_dns.py EXPECTED_ADDRESS SERVER...

Each query goes out on its own connected UDP socket, so an answer counts only when it comes back
from the very server it was sent to. Exit 0 when every answer arrived and names EXPECTED_ADDRESS.
"""
import socket
import struct
import sys


def query(dns_id: int, name: str = "zv.test") -> bytes:
    """An A query for NAME (nat.sh sends one alone)."""
    header = struct.pack("!HHHHHH", dns_id, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p for p in name.encode().split(b".")) + b"\0"
    return header + labels + struct.pack("!HH", 1, 1)


def answer_address(reply: bytes) -> str:
    # The one answer is the last record: its 4 data bytes end the message.
    return socket.inet_ntoa(reply[-4:])


def main() -> int:
    expected, servers = sys.argv[1], sys.argv[2:]
    sockets = []
    for i, server in enumerate(servers):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.connect((server, 53))
        s.send(query(0x4100 + i))
        sockets.append((server, 0x4100 + i, s))
    ok = True
    for server, dns_id, s in sockets:
        try:
            reply, peer = s.recvfrom(512)
        except socket.timeout:
            print(f"no answer from {server}")
            ok = False
            continue
        got_id = struct.unpack("!H", reply[:2])[0]
        print(f"{server}: answer from {peer[0]}, id {got_id:#x}, {answer_address(reply)}")
        ok = ok and peer[0] == server and got_id == dns_id and answer_address(reply) == expected
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
