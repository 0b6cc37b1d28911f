#!/usr/bin/env bash
# tshark on both sides of zvndis (each router interface and the TAP that stands for it) sees
# the same frames: ping and an HTTP exchange pass through byte for byte, and every checksum on
# the wire is correct.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
command -v tshark >/dev/null || rig_fail "tshark is missing (scripts/install-deps.sh --test)"
rig_create

web=$RIG_DIR/web
mkdir -p "$web"
head -c 50000 /dev/urandom >"$web/page.bin"
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind "$RIG_WAN_IP" --directory "$web" 8080
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080

capture=$RIG_DIR/both-sides.pcapng
rig_background "$RIG_ROUTER" tshark -n -q -i rl0 -i zvrl0 -i rw0 -i zvrw0 -f "ip or arp" \
  -w "$capture" 2>"$RIG_DIR/tshark.log"
rig_wait_for "tshark to capture" grep -q "Capturing on" "$RIG_DIR/tshark.log"

rig_lan ping -c 3 -i 0.2 -W 2 "$RIG_WAN_IP" >/dev/null || rig_fail "ping"
rig_lan curl -sS --max-time 20 -o /dev/null "http://$RIG_WAN_IP:8080/page.bin" || rig_fail "curl"
# The last frame: once its reply is on all four interfaces, everything before it is captured.
rig_lan ping -c 1 -W 2 -p 7a76 -s 99 "$RIG_WAN_IP" >/dev/null || rig_fail "marker ping"
marker_seen() {
  [ "$(tshark -n -r "$capture" -Y 'icmp.type == 0 && ip.len == 127' -T fields \
    -e frame.interface_id 2>/dev/null | sort -u | wc -l)" = 4 ]
}
rig_wait_for "the marker on every interface" marker_seen
kill -INT "$RIG_LAST_PID"
wait "$RIG_LAST_PID"

# Frames of each interface, as hex, in capture order; each pair must be the same list.
frames() {
  tshark -n -r "$capture" -Y "frame.interface_id == $1" -T fields -e frame.len -x 2>/dev/null |
    "$RIG_PYTHON" -c '
import sys, re
frames, cur = [], []
for line in sys.stdin:
    m = re.match(r"^[0-9a-f]{4}  ((?:[0-9a-f]{2} )+)", line)
    if m:
        cur.append(m.group(1).replace(" ", ""))
    elif not line.strip() and cur:
        frames.append("".join(cur)); cur = []
if cur: frames.append("".join(cur))
print("\n".join(frames))'
}
for pair in "0 1 rl0" "2 3 rw0"; do
  set -- $pair
  frames "$1" >"$RIG_DIR/wire-$3"
  frames "$2" >"$RIG_DIR/tap-$3"
  n=$(wc -l <"$RIG_DIR/wire-$3")
  [ "$n" -ge 10 ] || rig_fail "only $n frames captured on $3"
  sort "$RIG_DIR/wire-$3" | diff -q - <(sort "$RIG_DIR/tap-$3") >/dev/null ||
    { diff <(sort "$RIG_DIR/wire-$3") <(sort "$RIG_DIR/tap-$3") | head -5 >&2; rig_fail "frames differ on $3"; }
done
# Checksums on the wire: every one tshark can check is good (status 1), none bad (0).
bad=$(tshark -n -r "$capture" -Y "frame.interface_id == 0 || frame.interface_id == 2" \
  -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE \
  -T fields -e ip.checksum.status -e tcp.checksum.status -e icmp.checksum.status 2>/dev/null |
  grep -c '\b0\b')
[ "$bad" = 0 ] || rig_fail "$bad frames with a bad checksum on the wire"
echo "identical frames on both sides of zvndis: passed"
