"""One end of a layer-3 point-to-point link between two namespaces: a TUN device (IFF_TUN,
no packet information) whose packets go to the other end's datagram socket and back.

    tun_relay.py NAME HERE THERE

Creates TUN NAME in the namespace it runs in, binds a Unix datagram socket at HERE and relays
every packet to THERE (the other end's HERE). Prints "ready" once both exist. Ends on SIGTERM.
"""
import fcntl
import os
import select
import socket
import struct
import sys

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def main():
    name, here, there = sys.argv[1:4]
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    link = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    link.bind(here)
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([tun, link], [], [])
        if tun in readable:
            packet = os.read(tun, 65536)
            try:
                link.sendto(packet, there)
            except OSError:
                pass  # the other end is not there (yet): the packet is lost, as on a wire
        if link in readable:
            packet = link.recv(65536)
            try:
                os.write(tun, packet)
            except OSError:
                pass  # the device is down


if __name__ == "__main__":
    main()
