#!/usr/bin/env python3
"""IPIP-encapsulated TCP segments through the router, which its receive coalescing would join.

  ipip_segments.py send SRC DST BURSTS SIZE: BURSTS bursts of SIZE inner segments (flow
      SRC:40000 -> DST:40001, 1400 bytes each, consecutive sequence numbers, checksums right),
      a pause after each; then one final segment with FIN.
  ipip_segments.py receive SRC DST: prints "GOOD BAD" once the FIN segment came (or after
      30 s): inner segments whose payload and checksums arrived intact, and the others.
"""
import socket
import struct
import sys
import time

PAYLOAD = 1400


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def payload_for(seq):
    return bytes((seq + k) & 0xFF for k in range(PAYLOAD))


def inner(src, dst, seq, ident, flags):
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    tcp = struct.pack("!HHIIBBHHH", 40000, 40001, seq, 1, 5 << 4, flags, 65535, 0, 0)
    tcp += payload_for(seq)
    tcp = tcp[:16] + struct.pack("!H", checksum(s + d + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), ident, 0x4000, 64, 6, 0, s, d)
    return ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:] + tcp


def main():
    mode, src, dst = sys.argv[1:4]
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_IPIP)
    if mode == "send":
        bursts, size = int(sys.argv[4]), int(sys.argv[5])
        sock.setsockopt(socket.IPPROTO_IP, 10, 2)  # IP_MTU_DISCOVER: IP_PMTUDISC_DO (DF)
        seq, ident = 1000, 1
        for _ in range(bursts):
            for _ in range(size):
                sock.sendto(inner(src, dst, seq, ident, 0x10), (dst, 0))
                seq, ident = seq + PAYLOAD, ident + 1
            time.sleep(0.2)
        sock.sendto(inner(src, dst, seq, ident, 0x11), (dst, 0))
        return
    sock.settimeout(1)
    good = bad = 0
    end = time.monotonic() + 30
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    while time.monotonic() < end:
        try:
            packet = sock.recv(65535)
        except socket.timeout:
            continue
        p = packet[20:]  # the inner packet
        if len(p) < 40 or p[9] != 6 or p[12:20] != s + d:
            continue
        seq = struct.unpack("!I", p[24:28])[0]
        intact = (p[40:] == payload_for(seq) and checksum(p[:20]) == 0 and
                  checksum(s + d + struct.pack("!BBH", 0, 6, len(p) - 20) + p[20:]) == 0)
        good, bad = good + intact, bad + (not intact)
        if p[33] & 0x01:
            break
    print(good, bad)


if __name__ == "__main__":
    main()
