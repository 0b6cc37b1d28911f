#!/usr/bin/env bash
# tshark on both sides of zvndis (each router interface and the TAP that stands for it) sees
# the same frames: ping and an HTTP exchange pass through byte for byte (the TAP carries TCP data
# in large segments, so TCP data is compared as runs of bytes with their headers), and every
# checksum on the wire is correct.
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

capture=$RIG_DIR/both-sides.pcapng
# dumpcap is tshark's capture engine; tshark itself reads the result.
rig_background "$RIG_ROUTER" dumpcap -q -i rl0 -i zvrl0 -i rw0 -i zvrw0 -f "ip or arp" \
  -w "$capture" 2>"$RIG_DIR/dumpcap.log"
rig_wait_capturing "$RIG_ROUTER" rl0 zvrl0 rw0 zvrw0

rig_check "ping" rig_lan ping -c 3 -i 0.2 -W 2 "$RIG_WAN_IP" >/dev/null
rig_check "curl" rig_lan curl -sS --max-time 20 -o /dev/null "http://$RIG_WAN_IP:8080/page.bin"
# The last frame: once its reply is on all four interfaces, everything before it is captured.
rig_check "marker ping" rig_lan ping -c 1 -W 2 -p 7a76 -s 99 "$RIG_WAN_IP" >/dev/null
marker_seen() { [ "$("$RIG_PYTHON" "$here/pcapng_frames.py" "$capture" echo-reply 127)" = 4 ]; }
rig_check_within "the marker on every interface" marker_seen
kill -INT "$RIG_LAST_PID"
wait "$RIG_LAST_PID"

frames() { "$RIG_PYTHON" "$here/pcapng_frames.py" "$capture" streams "$1"; }
for pair in "0 1 rl0" "2 3 rw0"; do
  set -- $pair
  frames "$1" >"$RIG_DIR/wire-$3"
  frames "$2" >"$RIG_DIR/tap-$3"
  n=$(wc -l <"$RIG_DIR/wire-$3")
  rig_check "only $n frames captured on $3" [ "$n" -ge 10 ]
  rig_check --else 'diff <(sort "$RIG_DIR/wire-$3") <(sort "$RIG_DIR/tap-$3") | head -5 >&2' \
    "frames differ on $3" diff -q <(sort "$RIG_DIR/wire-$3") <(sort "$RIG_DIR/tap-$3") >/dev/null
done
# Checksums on the wire: tshark checks them (status 1 good, 0 bad) and finds none bad.
statuses=$(rig_checksum_statuses "$capture" "frame.interface_id == 0 || frame.interface_id == 2")
good=$(grep -o '\b1\b' <<<"$statuses" | wc -l)
bad=$(grep -o '\b0\b' <<<"$statuses" | wc -l)
rig_check "only $good checksums checked on the wire" [ "$good" -ge 20 ]
rig_check "$bad bad checksums on the wire" [ "$bad" = 0 ]
echo "identical frames on both sides of zvndis: passed"
