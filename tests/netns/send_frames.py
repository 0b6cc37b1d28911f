#!/usr/bin/env python3
"""Sends crafted ICMP echo requests as raw Ethernet frames on an interface.

    send_frames.py IFACE SRC_MAC DST_MAC SRC_IP DST_IP COUNT IDENT

Each frame carries an IPv4 ICMP echo request with correct checksums, identifier IDENT and
sequence numbers 1..COUNT.
"""
import socket
import struct
import sys


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(src_mac, dst_mac, src_ip, dst_ip, ident, seq) -> bytes:
    payload = b"zvrig-frame" + bytes(21)
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0x4000, 64, 1, 0,
                     socket.inet_aton(src_ip), socket.inet_aton(dst_ip))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return dst_mac + src_mac + b"\x08\x00" + ip + icmp


def main():
    iface, src, dst, src_ip, dst_ip, count, ident = sys.argv[1:8]
    src_mac = bytes.fromhex(src.replace(":", ""))
    dst_mac = bytes.fromhex(dst.replace(":", ""))
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
        s.bind((iface, 0))
        for seq in range(1, int(count) + 1):
            s.send(frame(src_mac, dst_mac, src_ip, dst_ip, int(ident), seq))


if __name__ == "__main__":
    main()
