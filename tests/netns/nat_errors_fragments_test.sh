#!/usr/bin/env bash
# ICMP errors and fragmented datagrams through the NAT. The WAN host's port-unreachable error
# about the LAN host's datagram reaches the LAN host's socket; a 4000-byte datagram, sent in
# fragments, reaches the WAN host whole and comes back whole; the LAN host's error about a
# datagram to a port it has closed reaches the WAN host's socket. On the WAN side no frame
# carries the LAN address and every checksum is right.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
command -v tshark >/dev/null || rig_fail "tshark is missing (scripts/install-deps.sh --test)"
rig_create
source "$here/nat.sh"

nat_set_provider rw0 "$RIG_ROUTER_WAN_IP"
rig_background "$RIG_WAN" "$RIG_PYTHON" -u "$here/nat_errors_fragments.py" wan "$RIG_WAN_IP" 5300 \
  >"$RIG_DIR/wan.log"
rig_wait_for "the WAN end" grep -q listening "$RIG_DIR/wan.log"
nat_capture_start "$RIG_WAN" wan0 wan

rig_check "through the NAT" \
  rig_lan "$RIG_PYTHON" "$here/nat_errors_fragments.py" lan "$RIG_WAN_IP" 5300
rig_check_within "the WAN end's verdict" grep -q "late:" "$RIG_DIR/wan.log"
grep -o "late: .*" "$RIG_DIR/wan.log" | sed 's/^/  WAN end: /'
rig_check "the LAN host's error did not reach the WAN host's socket" \
  grep -q "late: refused" "$RIG_DIR/wan.log"
rig_check "marker ping" rig_lan ping -c 1 -W 2 -s 99 "$RIG_WAN_IP" >/dev/null
nat_capture_stop wan echo-reply 127

fragments=$(nat_fields wan 'ip.flags.mf == 1 || ip.frag_offset > 0' ip.src ip.dst | sort | uniq -c)
echo "$fragments" | sed 's/^/  fragments: /'
rig_check "no fragments left the router" grep -q "$RIG_ROUTER_WAN_IP $RIG_WAN_IP" <<<"$fragments"
leaked=$(nat_fields wan "ip.addr == $RIG_LAN_IP" frame.number | wc -l)
rig_check "$leaked frames on the WAN side carry the LAN address" [ "$leaked" = 0 ]
bad=$(nat_bad_checksums wan)
rig_check "$bad frames with a bad checksum on the WAN side" [ "$bad" = 0 ]
echo "ICMP errors and fragments through the NAT: passed"
