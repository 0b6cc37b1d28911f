#!/usr/bin/env bash
# Frames from the LAN host whose checksums are wrong leave the NAT translated and exactly as wrong
# (the router's own stack forwards them without looking at TCP, UDP or ICMP checksums), a UDP
# datagram without a checksum leaves without one, and a right one stays right: the WAN host's
# stack judges what it gets as it would without the NAT. The same for a wrong reply coming back.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
command -v tshark >/dev/null || rig_fail "tshark is missing (scripts/install-deps.sh --test)"
rig_create
source "$here/nat.sh"

nat_set_provider rw0 "$RIG_ROUTER_WAN_IP"
nat_capture_start "$RIG_WAN" wan0 wan
router_mac=$(rig_router cat /sys/class/net/zvrl0/address)
lan_mac=$(rig_lan cat /sys/class/net/lan0/address)
rig_lan "$RIG_PYTHON" "$here/send_damaged.py" lan0 "$lan_mac" "$router_mac" "$RIG_LAN_IP" \
  "$RIG_WAN_IP" || rig_fail "sending the frames"
nat_capture_stop wan contains zv-marker

# judge CAPTURE: what tshark finds in each tagged frame of the capture (ICMP errors quoting one
# left out), in $RIG_DIR/CAPTURE.judged: "number|ip.src|ip.dst|udp.srcport|udp-checksum|
# udp-status|tcp-status|icmp-status", a status being 1 (right) or 0 (wrong); and each tagged
# frame's number and tag in $RIG_DIR/CAPTURE.tags. One tshark run a capture (each run costs
# seconds on a loaded machine).
judge() {
  "$RIG_PYTHON" "$here/pcapng_frames.py" "$RIG_DIR/$1.pcap" tags zv- >"$RIG_DIR/$1.tags" ||
    rig_fail "the tags of the $1 capture"
  tshark -n -r "$RIG_DIR/$1.pcap" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE \
    -o udp.check_checksum:TRUE -Y 'frame contains "zv-" && !icmp.type == 3' -T fields \
    -E separator='|' -e frame.number -e ip.src -e ip.dst -e udp.srcport -e udp.checksum \
    -e udp.checksum.status -e tcp.checksum.status -e icmp.checksum.status \
    >"$RIG_DIR/$1.judged" 2>/dev/null || rig_fail "tshark on the $1 capture"
}
# checked CAPTURE TAG [FIELD]: "FIELD udp-checksum udp-status tcp-status icmp-status" of each
# frame tagged TAG in the judged capture, one a line; FIELD is ip.src (by default), ip.dst or
# udp.srcport.
checked() {
  local column
  case ${3:-ip.src} in ip.src) column=2 ;; ip.dst) column=3 ;; udp.srcport) column=4 ;; esac
  awk -F'|' -v tag="$2" -v column="$column" '
    FNR == NR { split($0, f, " "); if (f[2] == tag) tagged[f[1]] = 1; next }
    $1 in tagged { print $column " " $5 " " $6 " " $7 " " $8 }
  ' "$RIG_DIR/$1.tags" "$RIG_DIR/$1.judged"
}
# expect CAPTURE TAG ADDRESS WANT [FIELD]: the tagged frame was seen once, translated to ADDRESS
# (its FIELD, by default the source), with WANT among its checksum fields.
expect() {
  local got
  got=$(checked "$1" "$2" "${5:-}")
  echo "  $2: $got"
  rig_check "$2 did not reach the other side" [ -n "$got" ]
  rig_check "$2 seen more than once" [ "$(echo "$got" | wc -l)" = 1 ]
  rig_check "$2 left untranslated: $got" [ "${got%% *}" = "$3" ]
  rig_check "$2: expected $4, got $got" rig_matches " ${got#* } " "* $4 *"
}
judge wan
expect wan zv-udp-right "$RIG_ROUTER_WAN_IP" 1
expect wan zv-udp-wrong "$RIG_ROUTER_WAN_IP" 0
expect wan zv-tcp-wrong "$RIG_ROUTER_WAN_IP" 0
expect wan zv-icmp-wrong "$RIG_ROUTER_WAN_IP" 0
expect wan zv-udp-none "$RIG_ROUTER_WAN_IP" 0x0000
expect wan zv-marker "$RIG_ROUTER_WAN_IP" 1

# A reply to the right datagram's public port, damaged on the way back, reaches the LAN host
# translated and still damaged.
port=$(checked wan zv-udp-right udp.srcport | awk '{ print $1 }')
rig_check "no public port for the right datagram" [ -n "$port" ]
nat_capture_start "$RIG_LAN" lan0 lan
wan_router_mac=$(rig_router cat /sys/class/net/zvrw0/address)
wan_mac=$(rig_wan cat /sys/class/net/wan0/address)
rig_wan "$RIG_PYTHON" "$here/send_damaged.py" wan0 "$wan_mac" "$wan_router_mac" "$RIG_WAN_IP" \
  "$RIG_ROUTER_WAN_IP" "$port" || rig_fail "sending the replies"
nat_capture_stop lan contains zv-back-marker
judge lan
expect lan zv-back-wrong "$RIG_LAN_IP" 0 ip.dst
expect lan zv-back-marker "$RIG_LAN_IP" 1 ip.dst
echo "damaged frames through the NAT: passed"
