#!/usr/bin/env bash
# tshark on both sides of zvndis (each wire, at the host's end of the router interface's veth,
# and the TAP that stands for that interface) sees the same frames: ping and an HTTP exchange
# pass through byte for byte (the TAP carries TCP data in large segments, so TCP data is compared
# as runs of bytes with their headers), and every checksum on the wire is correct. (A capture on
# the router's own interface would see what their receive coalescing joined, not the wire.)
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
rig_require_tools curl tshark dumpcap
rig_create

web=$RIG_DIR/web
mkdir -p "$web"
head -c 50000 /dev/urandom >"$web/page.bin"
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind "$RIG_WAN_IP" --directory "$web" 8080
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080

capture=$RIG_DIR/taps.pcapng
# dumpcap is tshark's capture engine; tshark itself reads the result.
rig_background "$RIG_ROUTER" dumpcap -q -i zvrl0 -i zvrw0 -f "ip or arp" \
  -w "$capture" 2>"$RIG_DIR/dumpcap.log"
captures=$RIG_LAST_PID
rig_background "$RIG_LAN" dumpcap -q -i lan0 -f "ip or arp" -w "$RIG_DIR/lan0.pcapng" \
  2>"$RIG_DIR/dumpcap-lan.log"
captures+=" $RIG_LAST_PID"
rig_background "$RIG_WAN" dumpcap -q -i wan0 -f "ip or arp" -w "$RIG_DIR/wan0.pcapng" \
  2>"$RIG_DIR/dumpcap-wan.log"
captures+=" $RIG_LAST_PID"
rig_wait_capturing "$RIG_ROUTER" zvrl0 zvrw0
rig_wait_capturing "$RIG_LAN" lan0
rig_wait_capturing "$RIG_WAN" wan0

rig_lan ping -c 3 -i 0.2 -W 2 "$RIG_WAN_IP" >/dev/null || rig_fail "ping"
rig_lan curl -sS --max-time 20 -o /dev/null "http://$RIG_WAN_IP:8080/page.bin" || rig_fail "curl"
# The last frame: once its reply is on all four interfaces, everything before it is captured.
rig_lan ping -c 1 -W 2 -p 7a76 -s 99 "$RIG_WAN_IP" >/dev/null || rig_fail "marker ping"
replies() { "$RIG_PYTHON" "$here/pcapng_frames.py" "$1" echo-reply 127; }
marker_seen() {
  [ "$(replies "$capture")" = 2 ] && [ "$(replies "$RIG_DIR/lan0.pcapng")" = 1 ] &&
    [ "$(replies "$RIG_DIR/wan0.pcapng")" = 1 ]
}
rig_wait_for "the marker on every interface" marker_seen
kill -INT $captures
wait $captures

frames() { "$RIG_PYTHON" "$here/pcapng_frames.py" "$1" streams "$2"; }
for pair in "lan0 0 rl0" "wan0 1 rw0"; do
  set -- $pair
  frames "$RIG_DIR/$1.pcapng" 0 >"$RIG_DIR/wire-$3"
  frames "$capture" "$2" >"$RIG_DIR/tap-$3"
  n=$(wc -l <"$RIG_DIR/wire-$3")
  [ "$n" -ge 10 ] || rig_fail "only $n frames captured on $3"
  sort "$RIG_DIR/wire-$3" | diff -q - <(sort "$RIG_DIR/tap-$3") >/dev/null ||
    { diff <(sort "$RIG_DIR/wire-$3") <(sort "$RIG_DIR/tap-$3") | head -5 >&2; rig_fail "frames differ on $3"; }
done
# Checksums on the wire: tshark checks them (status 1 good, 0 bad) and finds none bad.
statuses=$(for wire in lan0 wan0; do
  tshark -n -r "$RIG_DIR/$wire.pcapng" \
    -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE \
    -T fields -e ip.checksum.status -e tcp.checksum.status -e icmp.checksum.status 2>/dev/null
done)
good=$(grep -o '\b1\b' <<<"$statuses" | wc -l)
bad=$(grep -o '\b0\b' <<<"$statuses" | wc -l)
[ "$good" -ge 20 ] || rig_fail "only $good checksums checked on the wire"
[ "$bad" = 0 ] || rig_fail "$bad bad checksums on the wire"
echo "identical frames on both sides of zvndis: passed"
