#!/usr/bin/env python3
"""Sends IPv4 frames whose checksums are right, wrong or absent, as raw Ethernet frames.

    send_damaged.py IFACE SRC_MAC DST_MAC SRC_IP DST_IP [REPLY_TO_PORT]

Each frame carries a tag in its payload that names what was done to it:
  zv-udp-right    a UDP datagram with a right checksum
  zv-udp-wrong    a UDP datagram whose checksum is off by one
  zv-udp-none     a UDP datagram sent without a checksum (0)
  zv-tcp-wrong    a TCP SYN whose checksum is off by one
  zv-icmp-wrong   an ICMP echo request whose checksum is off by one
  zv-marker       a UDP datagram with a right checksum, sent last
With REPLY_TO_PORT, UDP datagrams from port 9 to that port instead:
  zv-back-wrong   its checksum off by one
  zv-back-marker  its checksum right, sent last
"""
import socket
import struct
import sys

from send_frames import checksum


def ip_packet(src_ip, dst_ip, protocol, ident, segment) -> bytes:
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(segment), ident, 0x4000, 64, protocol, 0,
                     socket.inet_aton(src_ip), socket.inet_aton(dst_ip))
    return ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:] + segment


def with_checksum(segment, at, value) -> bytes:
    return segment[:at] + struct.pack("!H", value) + segment[at + 2:]


def transport(src_ip, dst_ip, protocol, segment, at, how) -> bytes:
    """The segment with its checksum at `at` made right, off by one, or 0 (how)."""
    if how == "none":
        return with_checksum(segment, at, 0)
    pseudo = socket.inet_aton(src_ip) + socket.inet_aton(dst_ip) + struct.pack(
        "!BBH", 0, protocol, len(segment)) if protocol != 1 else b""
    right = checksum(pseudo + segment)
    return with_checksum(segment, at, right if how == "right" else right ^ 0x0001)


def frames(src_ip, dst_ip, reply_to):
    def udp(port, tag, how):
        payload = tag.encode() + bytes(20)
        source, destination = (9, reply_to) if reply_to else (port, 9)
        segment = struct.pack("!HHHH", source, destination, 8 + len(payload), 0) + payload
        return 17, transport(src_ip, dst_ip, 17, segment, 6, how)

    def tcp(port, tag):
        segment = struct.pack("!HHIIBBHHH", port, 9, 1000, 0, 0x50, 0x02, 8192, 0, 0) + tag.encode()
        return 6, transport(src_ip, dst_ip, 6, segment, 16, "wrong")

    def icmp(tag):
        segment = struct.pack("!BBHHH", 8, 0, 0, 0x4242, 1) + tag.encode()
        return 1, transport(src_ip, dst_ip, 1, segment, 2, "wrong")

    if reply_to:
        yield udp(0, "zv-back-wrong", "wrong")
        yield udp(0, "zv-back-marker", "right")
        return
    yield udp(40001, "zv-udp-right", "right")
    yield udp(40002, "zv-udp-wrong", "wrong")
    yield udp(40003, "zv-udp-none", "none")
    yield tcp(40004, "zv-tcp-wrong")
    yield icmp("zv-icmp-wrong")
    yield udp(40005, "zv-marker", "right")


def main():
    iface, src, dst, src_ip, dst_ip = sys.argv[1:6]
    reply_to = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    src_mac = bytes.fromhex(src.replace(":", ""))
    dst_mac = bytes.fromhex(dst.replace(":", ""))
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
        s.bind((iface, 0))
        for ident, (protocol, segment) in enumerate(frames(src_ip, dst_ip, reply_to), start=1):
            s.send(dst_mac + src_mac + b"\x08\x00" + ip_packet(src_ip, dst_ip, protocol, ident, segment))


if __name__ == "__main__":
    main()
