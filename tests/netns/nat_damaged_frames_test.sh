#!/usr/bin/env bash
# Frames from the LAN host whose checksums are wrong leave the NAT translated and exactly as wrong
# (the router's own stack forwards them without looking at TCP, UDP or ICMP checksums), a UDP
# datagram without a checksum leaves without one, and a right one stays right: the WAN host's
# stack judges what it gets as it would without the NAT.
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
nat_capture_stop wan 'frame contains "zv-marker"'

# checked TAG: "source udp-checksum udp-status tcp-status icmp-status" of the tagged frame on the
# WAN side, a status being 1 (right) or 0 (wrong).
checked() {
  tshark -n -r "$RIG_DIR/wan.pcap" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE \
    -o udp.check_checksum:TRUE -Y "frame contains \"$1\" && !icmp.type == 3" -T fields \
    -E separator=' ' -e ip.src -e udp.checksum -e udp.checksum.status -e tcp.checksum.status \
    -e icmp.checksum.status 2>/dev/null
}
expect() {
  local tag=$1 want=$2 got
  got=$(checked "$tag")
  echo "  $tag: $got"
  [ -n "$got" ] || rig_fail "$tag did not reach the WAN side"
  [ "$(echo "$got" | wc -l)" = 1 ] || rig_fail "$tag seen more than once"
  [ "${got%% *}" = "$RIG_ROUTER_WAN_IP" ] || rig_fail "$tag left untranslated: $got"
  [[ " ${got#* } " == *" $want "* ]] || rig_fail "$tag: expected $want, got $got"
}
expect zv-udp-right "1"
expect zv-udp-wrong "0"
expect zv-tcp-wrong "0"
expect zv-icmp-wrong "0"
expect zv-udp-none "0x0000"
expect zv-marker "1"
echo "damaged frames through the NAT: passed"
