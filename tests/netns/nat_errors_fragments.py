"""The two ends of the NAT's ICMP-error and fragment test.

  wan ADDRESS PORT   (on the WAN host) echoes every datagram to PORT back to its sender. On a
                     datagram "probe" it waits for the sender to close its socket, sends it
                     "late" twice from PORT and prints "late: refused" when its host reported
                     the closed port ("late: silent" when nothing came).
  lan SERVER PORT    (on the LAN host) checks that a closed port of the server is reported
                     refused and that a 4000-byte datagram (sent in fragments) comes back whole,
                     then sends "probe" from a socket it closes at once.
"""
import os
import socket
import sys
import time


def wan(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    print("listening", flush=True)
    while True:
        data, peer = s.recvfrom(65535)
        if data != b"probe":
            s.sendto(data, peer)
            continue
        time.sleep(0.5)
        # A socket connected to the sender on the same port: the error about its flow finds it.
        late = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        late.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        late.bind((address, port))
        late.connect(peer)
        late.settimeout(3)
        verdict = "silent"
        try:
            late.send(b"late")
            time.sleep(0.5)
            late.send(b"late")
            late.recv(100)
            verdict = "answered"
        except ConnectionRefusedError:
            verdict = "refused"
        except socket.timeout:
            pass
        late.close()
        print("late:", verdict, flush=True)


def lan(server, port):
    # A closed port on the server: its port-unreachable error must reach this socket.
    closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    closed.connect((server, 9))
    closed.settimeout(3)
    try:
        closed.send(b"anyone?")
        closed.recv(100)
        sys.exit("closed port: an answer came")
    except ConnectionRefusedError:
        print("closed port: refused")
    except socket.timeout:
        sys.exit("closed port: no error reached the host")

    # A datagram larger than the link's frames, both ways.
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.connect((server, port))
    echo.settimeout(3)
    big = os.urandom(4000)
    for _ in range(3):
        echo.send(big)
        try:
            back = echo.recv(65535)
            break
        except socket.timeout:
            continue
    else:
        sys.exit("fragmented datagram: nothing came back")
    if back != big:
        sys.exit("fragmented datagram: %d bytes came back changed" % len(back))
    print("fragmented datagram: whole both ways")

    # A mapping whose host port closes: the server's next datagrams meet the host's error.
    gone = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    gone.connect((server, port))
    gone.send(b"probe")
    gone.close()


if __name__ == "__main__":
    if sys.argv[1] == "wan":
        wan(sys.argv[2], int(sys.argv[3]))
    else:
        lan(sys.argv[2], int(sys.argv[3]))
