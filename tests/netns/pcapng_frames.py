#!/usr/bin/env python3
"""Reads the frames of a pcapng capture (as dumpcap writes it).

    pcapng_frames.py FILE frames INTERFACE   each frame of that interface as hex, one a line
    pcapng_frames.py FILE echo-reply LENGTH  how many interfaces carry an IPv4 ICMP echo reply
                                             of that IP total length
    pcapng_frames.py FILE contains TEXT      how many frames hold TEXT
    pcapng_frames.py FILE tags PREFIX        each frame holding PREFIX and the letters, digits
                                             and '-' after it (a tag): its number as tshark
                                             counts (frame.number) and the tag, one a line
    pcapng_frames.py FILE streams INTERFACE  as frames, but IPv4 TCP segments with data become
                                             runs: headers (lengths, identification, sequence
                                             number, PSH and checksums left out), first sequence
                                             number and the data of consecutive segments, so a
                                             TAP's large segments compare with the wire's frames
    pcapng_frames.py FILE order INTERFACE    per IPv4 TCP flow, in the order the capture saw
                                             them (flows sorted): the byte ranges of its data, consecutive
                                             segments joined ("flow first-last", one a line),
                                             so a flow reordered or resent shows a range more

A block cut short at the end (the capture still being written) is left out.
"""
import re
import struct
import sys


def frames(path):
    """Yields (interface id, frame bytes) of every enhanced packet block."""
    with open(path, "rb") as f:
        data = f.read()
    order, at = "<", 0
    while at + 12 <= len(data):
        block_type = struct.unpack(order + "I", data[at:at + 4])[0]
        if block_type == 0x0A0D0D0A:  # section header: its byte-order magic decides the order
            order = "<" if data[at + 8:at + 12] == b"\x4d\x3c\x2b\x1a" else ">"
        length = struct.unpack(order + "I", data[at + 4:at + 8])[0]
        if length < 12 or at + length > len(data):
            return
        if block_type == 6:
            interface, _, _, captured = struct.unpack(order + "IIII", data[at + 8:at + 24])
            yield interface, data[at + 28:at + 28 + captured]
        at += length


def is_echo_reply(frame, ip_length):
    return (len(frame) >= 35 and frame[12:14] == b"\x08\x00" and frame[23] == 1
            and struct.unpack("!H", frame[16:18])[0] == ip_length and frame[34] == 0)


def streams(frames):
    """The frames as lines, TCP data joined into runs (see above)."""
    lines, runs = [], {}
    for frame in frames:
        ihl = (frame[14] & 15) * 4 if len(frame) > 34 else 0
        if frame[12:14] != b"\x08\x00" or ihl != 20 or frame[23] != 6:
            lines.append(frame.hex())
            continue
        tcp = 14 + ihl
        end = 14 + struct.unpack("!H", frame[16:18])[0]
        data = tcp + (frame[tcp + 12] >> 4) * 4
        if data >= end:
            lines.append(frame.hex())
            continue
        headers = bytearray(frame[:data])
        for at in (16, 17, 18, 19, 24, 25, tcp + 4, tcp + 5, tcp + 6, tcp + 7, tcp + 16, tcp + 17):
            headers[at] = 0
        headers[tcp + 13] &= ~0x08
        runs.setdefault(bytes(headers), []).append(
            (struct.unpack("!I", frame[tcp + 4:tcp + 8])[0], frame[data:end]))
    for headers, segments in runs.items():
        start, joined = None, b""
        for sequence, payload in sorted(segments):
            if start is not None and sequence != (start + len(joined)) % 2**32:
                lines.append(f"{headers.hex()} {start} {joined.hex()}")
                start, joined = None, b""
            if start is None:
                start = sequence
            joined += payload
        lines.append(f"{headers.hex()} {start} {joined.hex()}")
    return lines


def order(frames):
    """Each flow's data as byte ranges in capture order (see above), flow after flow."""
    ranges = {}
    for frame in frames:
        if len(frame) < 54 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        tcp = 14 + (frame[14] & 15) * 4
        data = tcp + (frame[tcp + 12] >> 4) * 4
        length = 14 + struct.unpack("!H", frame[16:18])[0] - data
        if length <= 0:
            continue
        flow = f"{frame[26:30].hex()}:{frame[tcp:tcp + 2].hex()}>{frame[30:34].hex()}:{frame[tcp + 2:tcp + 4].hex()}"
        sequence = struct.unpack("!I", frame[tcp + 4:tcp + 8])[0]
        runs = ranges.setdefault(flow, [])
        if runs and runs[-1][1] == sequence:
            runs[-1][1] = (sequence + length) % 2**32
        else:
            runs.append([sequence, (sequence + length) % 2**32])
    return [f"{flow} {first}-{last}" for flow, runs in sorted(ranges.items()) for first, last in runs]


def main():
    path, what, text = sys.argv[1], sys.argv[2], sys.argv[3]
    arg = int(text) if what in ("frames", "streams", "order", "echo-reply") else 0
    if what == "contains":
        print(sum(1 for _, frame in frames(path) if text.encode() in frame))
    elif what == "tags":
        tag = re.compile(re.escape(text.encode()) + rb"[A-Za-z0-9-]*")
        for number, (_, frame) in enumerate(frames(path), 1):
            found = tag.search(frame)
            if found:
                print(number, found.group().decode())
    elif what == "frames":
        for interface, frame in frames(path):
            if interface == arg:
                print(frame.hex())
    elif what == "streams":
        for line in streams(frame for interface, frame in frames(path) if interface == arg):
            print(line)
    elif what == "order":
        for line in order(frame for interface, frame in frames(path) if interface == arg):
            print(line)
    elif what == "echo-reply":
        print(len({i for i, frame in frames(path) if is_echo_reply(frame, arg)}))
    else:
        sys.exit(f"unknown request {what}")


if __name__ == "__main__":
    main()
