#!/usr/bin/env python3
"""PPTP pieces for the NAT test.

    nat_pptp.py listen ADDRESS            accepts PPTP control connections on port 1723, forever
    nat_pptp.py call SERVER CALL_ID       opens a control connection and sends an
                                          outgoing-call request for CALL_ID, then keeps it open
                                          for a minute (the test ends it sooner)
    nat_pptp.py gre SRC DST CALL_ID       sends one enhanced-GRE packet carrying CALL_ID (scapy)
"""
import socket
import struct
import sys
import time


def listen(address: str) -> None:
    server = socket.create_server((address, 1723))
    held = []
    while True:
        conn, _ = server.accept()
        held.append(conn)


def call(server: str, call_id: int) -> None:
    conn = socket.create_connection((server, 1723), timeout=5)
    # Outgoing-Call-Request: length 168, control message (1), magic cookie, type 7, reserved,
    # call id, call serial number, then the rest of the 168 bytes.
    message = struct.pack("!HHIHHHH", 168, 1, 0x1A2B3C4D, 7, 0, call_id, 1)
    conn.sendall(message + bytes(168 - len(message)))
    print("sent", flush=True)
    time.sleep(60)


def gre(src: str, dst: str, call_id: int) -> None:
    from scapy.all import IP, Raw, send
    # Version 1 (enhanced GRE), key present, protocol PPP (0x880B), payload length 0, call id.
    payload = struct.pack("!BBHHH", 0x20, 0x01, 0x880B, 0, call_id)
    send(IP(src=src, dst=dst, proto=47) / Raw(payload), verbose=False)


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        listen(sys.argv[2])
    elif sys.argv[1] == "call":
        call(sys.argv[2], int(sys.argv[3], 0))
    else:
        gre(sys.argv[2], sys.argv[3], int(sys.argv[4], 0))
