#!/usr/bin/env bash
# ping and curl from the LAN host through the NAT: on the WAN side every packet carries the
# router's public address, the TCP source ports and ICMP identifiers come from 50000 to 59999, and
# the replies find their way back.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
command -v tshark >/dev/null || rig_fail "tshark is missing (scripts/install-deps.sh --test)"
rig_create
source "$here/nat.sh"

web=$RIG_DIR/web
mkdir -p "$web"
head -c 300000 /dev/urandom >"$web/page.bin"
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind "$RIG_WAN_IP" --directory "$web" 8080
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080
nat_set_provider rw0 "$RIG_ROUTER_WAN_IP"
nat_capture_start "$RIG_WAN" wan0 wan

rig_check "ping through the NAT" rig_lan ping -c 3 -i 0.2 -W 2 "$RIG_WAN_IP" >/dev/null
for i in 1 2 3; do
  rig_check "curl through the NAT" \
    rig_lan curl -sS --max-time 20 -o "$RIG_DIR/got.bin" "http://$RIG_WAN_IP:8080/page.bin"
  rig_check "page changed through the NAT" cmp -s "$web/page.bin" "$RIG_DIR/got.bin"
done
mappings=$(nat_table_size 6)
rig_check "expected 3 TCP mappings, found $mappings" [ "$mappings" = 3 ]
rig_check "marker ping" rig_lan ping -c 1 -W 2 -s 99 "$RIG_WAN_IP" >/dev/null
nat_capture_stop wan echo-reply 127

leaked=$(nat_fields wan "ip.addr == $RIG_LAN_IP" frame.number | wc -l)
rig_check "$leaked frames on the WAN side carry the LAN address" [ "$leaked" = 0 ]
# from_public ADDRESS NUMBER: the public address, with a port or identifier of the NAT's range.
from_public() { [ "$1" = "$RIG_ROUTER_WAN_IP" ] && [ "$2" -ge 50000 ] && [ "$2" -le 59999 ]; }
syns=$(nat_fields wan 'tcp.flags.syn == 1 && tcp.flags.ack == 0' ip.src tcp.srcport)
echo "$syns" | sed 's/^/  SYN from /'
rig_check "expected 3 SYNs on the WAN side" [ "$(echo "$syns" | wc -l)" = 3 ]
while read -r src port; do
  rig_check "SYN from $src:$port" from_public "$src" "$port"
done <<<"$syns"
rig_check "SYNs share a port" [ "$(awk '{print $2}' <<<"$syns" | sort -u | wc -l)" = 3 ]
echos=$(nat_fields wan 'icmp.type == 8' ip.src icmp.ident)
rig_check "no echo request on the WAN side" [ -n "$echos" ]
while read -r src ident; do
  rig_check "echo request from $src with identifier $ident" from_public "$src" "$ident"
done <<<"$echos"
bad=$(nat_bad_checksums wan)
rig_check "$bad frames with a bad checksum on the WAN side" [ "$bad" = 0 ]
echo "ping and curl through the NAT: passed"
