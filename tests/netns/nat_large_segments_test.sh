#!/usr/bin/env bash
# Uploads and downloads through the NAT, where the router's stack hands zvndis large TCP
# segments (its TAPs take and give up to 64 KiB): every byte arrives, every frame on the WAN side
# carries the public address, a public port and right checksums, and the NAT's byte counters
# count every frame that left or came in on the public side (the interface's own counters, less
# the few ARP frames the NAT does not count).
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
command -v tshark >/dev/null || rig_fail "tshark is missing (scripts/install-deps.sh --test)"
rig_require_tools sha256sum
rig_create
source "$here/nat.sh"

web=$RIG_DIR/web
mkdir -p "$web"
head -c 6M /dev/urandom >"$web/big.bin" || rig_fail "making the file"
want=$(sha256sum <"$web/big.bin" | cut -d' ' -f1)
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind "$RIG_WAN_IP" --directory "$web" 8080
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080
# The WAN host's sink: the digest of what each connection sent, one a line.
rig_background "$RIG_WAN" "$RIG_PYTHON" -c '
import hashlib, socket, sys
server = socket.create_server((sys.argv[1], 9000))
with open(sys.argv[2], "a") as out:
    while True:
        connection, _ = server.accept()
        digest = hashlib.sha256()
        while chunk := connection.recv(1 << 20):
            digest.update(chunk)
        connection.close()
        out.write(digest.hexdigest() + "\n")
        out.flush()
' "$RIG_WAN_IP" "$RIG_DIR/uploaded"
rig_wait_listening "$RIG_WAN" 9000
nat_set_provider rw0 "$RIG_ROUTER_WAN_IP"

nat_capture_start "$RIG_WAN" wan0 wan
# What the router's stack hands zvndis for the WAN side, before the NAT.
rig_background "$RIG_ROUTER" dumpcap -q -i zvrw0 -f "ip" -s 128 -w "$RIG_DIR/tap.pcap" \
  2>"$RIG_DIR/tap.log"
tapCapture=$RIG_LAST_PID
rig_wait_capturing "$RIG_ROUTER" zvrw0

counter() { rig_router cat "/sys/class/net/rw0/statistics/$1"; }
# What was dropped on the way between the NAT and the wire, for a count that does not match: rw0's
# own drops, the daemon's packet sockets' (on rw0: their rings full), and every CPU's input
# backlog's (shared by every namespace).
backlog_drops() {
  local sum=0 processed dropped rest
  while read -r processed dropped rest; do sum=$((sum + 16#$dropped)); done </proc/net/softnet_stat
  echo "$sum"
}
# Frames the daemon's packet sockets on rw0 had no room for, all sockets together.
socket_drops() {
  local sum=0 dropped
  for dropped in $(rig_router ss -0 -n -m -p | grep '"zvndis"' | grep ':rw0 ' |
    grep -o 'd[0-9]*)' | tr -d 'd)'); do sum=$((sum + dropped)); done
  echo "$sum"
}
show_drops() {
  echo "  rw0 dropped: $(counter tx_dropped) sent, $(counter rx_dropped) received;" \
    "the daemon's packet sockets on rw0 dropped: $(($(socket_drops) - socketBefore));" \
    "the input backlogs dropped $(($(backlog_drops) - backlogBefore)) frames meanwhile" >&2
}
backlogBefore=$(backlog_drops) socketBefore=$(socket_drops)
txBefore=$(counter tx_bytes) rxBefore=$(counter rx_bytes) txDroppedBefore=$(counter tx_dropped)
rig_check "upload through the NAT" rig_lan "$RIG_PYTHON" -c '
import socket, sys
with socket.create_connection((sys.argv[1], 9000)) as s, open(sys.argv[2], "rb") as f:
    s.sendfile(f)
' "$RIG_WAN_IP" "$web/big.bin"
rig_check_within "the upload's digest" test -s "$RIG_DIR/uploaded"
rig_check "the upload changed through the NAT" [ "$(head -1 "$RIG_DIR/uploaded")" = "$want" ]
rig_check "download through the NAT" \
  rig_lan curl -sS --max-time 90 -o "$RIG_DIR/got.bin" "http://$RIG_WAN_IP:8080/big.bin"
rig_check "the download changed through the NAT" \
  [ "$(sha256sum <"$RIG_DIR/got.bin" | cut -d' ' -f1)" = "$want" ]
rig_check "marker ping" rig_lan ping -c 1 -W 2 -s 99 "$RIG_WAN_IP" >/dev/null
nat_capture_stop wan echo-reply 127
rig_check_within "the marker on zvrw0" bash -c \
  "tshark -n -r '$RIG_DIR/tap.pcap' -Y 'icmp.type == 8 && ip.len == 127' 2>/dev/null | grep -q ."
kill -INT "$tapCapture"
wait "$tapCapture"

# The NAT's counters (GetNATCounters: to the public side, to the private side) against the
# bytes rw0 sent and received meanwhile; only ARP frames (42 bytes each) pass uncounted. A frame
# can be lost between the NAT and the wire, each at most a full frame (1514 bytes): one the NAT
# passed to rw0 is dropped there when the input backlog of the CPU sending it is full (a veth
# hands what it sends to that backlog, each CPU's shared by every namespace, and on a loaded
# machine it fills: rw0 counts the frame as dropped, not sent, and TCP sends it again, counted
# again by the NAT); one rw0 took in is lost before the NAT when the daemon's packet sockets
# have no room for it.
rig_check_output hex "GetNATCounters" rig_zvndisctl raw 0x83002158 16
hex=$(echo "$hex" | tr -dc '0-9a-f')
le64() { local h=$1 v="" i; for ((i = 14; i >= 0; i -= 2)); do v+=${h:i:2}; done; echo $((16#$v)); }
toPublic=$(le64 "${hex:0:16}") toPrivate=$(le64 "${hex:16:16}")
sent=$(($(counter tx_bytes) - txBefore)) received=$(($(counter rx_bytes) - rxBefore))
notSent=$(($(counter tx_dropped) - txDroppedBefore)) notTaken=$(($(socket_drops) - socketBefore))
echo "  rw0 sent $sent bytes, the NAT counted $toPublic; received $received, counted $toPrivate" \
  "(frames dropped: $notSent sent by the NAT, $notTaken taken in by rw0)"
for pair in "$sent $toPublic $notSent 0" "$received $toPrivate 0 $notTaken"; do
  read -r wire counted lostAfter lostBefore <<<"$pair"
  rig_check --else show_drops "the NAT counted $counted bytes where rw0 carried $wire" \
    [ $((counted - wire)) -le $((1514 * lostAfter)) ]
  rig_check --else show_drops "the NAT counted $counted bytes where rw0 carried $wire" \
    [ $((wire - counted)) -le $((42 * 20 + 1514 * lostBefore)) ]
done

large=$(tshark -n -r "$RIG_DIR/tap.pcap" -Y "ip.src == $RIG_LAN_IP && frame.len > 1514" \
  -T fields -e frame.len 2>/dev/null | wc -l)
echo "  $large large segments reached zvndis from the stack"
rig_check "the stack handed zvndis no large segment" [ "$large" -gt 0 ]
# One pass over the WAN side's frames: source, destination, length, the IP and TCP checksums'
# status (0: bad), TCP source port, and whether the TCP checksum is 0xffff for a zero sum (1: a
# right checksum tshark calls bad, as in rig_checksum_statuses).
tshark -n -r "$RIG_DIR/wan.pcap" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields \
  -E separator=' ' -E occurrence=f -e ip.src -e ip.dst -e frame.len -e ip.checksum.status \
  -e tcp.checksum.status -e tcp.srcport -e tcp.checksum.ffff 2>/dev/null \
  >"$RIG_DIR/wan.txt" || rig_fail "reading the capture"
faults=$(awk -v lan="$RIG_LAN_IP" -v public="$RIG_ROUTER_WAN_IP" '
  $1 == lan || $2 == lan { print "a frame with the LAN address: " $0 }
  $3 > 1514 { print "a frame above 1514 bytes: " $0 }
  $4 == "0" || ($5 == "0" && $7 != "1") { print "a bad checksum: " $0 }
  $1 == public && $6 != "" && ($6 < 50000 || $6 > 59999) { print "a public port out of range: " $0 }
  $1 == public && $6 != "" { tcp++ }
  END { if (!tcp) print "no TCP frame from the public address" }' "$RIG_DIR/wan.txt")
rig_check "on the WAN side: $(echo "$faults" | head -3)" [ -z "$faults" ]
echo "large segments through the NAT: passed"
