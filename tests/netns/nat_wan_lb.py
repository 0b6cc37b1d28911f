#!/usr/bin/env python3
"""The WAN load-balancing table (AddWANLBConfiguration's 4868-byte record) as hex.

    nat_wan_lb.py MAC1 GATEWAY1 PUBLIC1 WEIGHT1 MAC2 GATEWAY2 PUBLIC2 WEIGHT2
"""
import socket
import struct
import sys

ADAPTERS = 32


def main() -> None:
    args = sys.argv[1:]
    entries = [args[i:i + 4] for i in range(0, len(args), 4)]
    macs = b"".join(bytes.fromhex(e[0].replace(":", "")) for e in entries)
    gateways = b"".join(bytes.fromhex(e[1].replace(":", "")) for e in entries)
    publics = b"".join(socket.inet_aton(e[2]) for e in entries)
    weights = b"".join(struct.pack("<I", int(e[3])) for e in entries)
    record = struct.pack("<I", len(entries))
    record += macs.ljust(6 * ADAPTERS, b"\0") + gateways.ljust(6 * ADAPTERS, b"\0")
    record += publics.ljust(4 * ADAPTERS, b"\0")
    record += bytes(2 * 4 * 16 * ADAPTERS)  # no preferred networks
    record += weights.ljust(4 * ADAPTERS, b"\0") + bytes(4 * ADAPTERS)
    assert len(record) == 4868
    print(record.hex())


if __name__ == "__main__":
    main()
