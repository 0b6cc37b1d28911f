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

rig_lan ping -c 3 -i 0.2 -W 2 "$RIG_WAN_IP" >/dev/null || rig_fail "ping through the NAT"
for i in 1 2 3; do
  rig_lan curl -sS --max-time 20 -o "$RIG_DIR/got.bin" "http://$RIG_WAN_IP:8080/page.bin" ||
    rig_fail "curl through the NAT"
  cmp -s "$web/page.bin" "$RIG_DIR/got.bin" || rig_fail "page changed through the NAT"
done
[ "$(nat_table_size 6)" = 3 ] || rig_fail "expected 3 TCP mappings, found $(nat_table_size 6)"
rig_lan ping -c 1 -W 2 -s 99 "$RIG_WAN_IP" >/dev/null || rig_fail "marker ping"
nat_capture_stop wan 'icmp.type == 0 && ip.len == 127'

leaked=$(nat_fields wan "ip.addr == $RIG_LAN_IP" frame.number | wc -l)
[ "$leaked" = 0 ] || rig_fail "$leaked frames on the WAN side carry the LAN address"
syns=$(nat_fields wan 'tcp.flags.syn == 1 && tcp.flags.ack == 0' ip.src tcp.srcport)
echo "$syns" | sed 's/^/  SYN from /'
[ "$(echo "$syns" | wc -l)" = 3 ] || rig_fail "expected 3 SYNs on the WAN side"
echo "$syns" | while read -r src port; do
  [ "$src" = "$RIG_ROUTER_WAN_IP" ] && [ "$port" -ge 50000 ] && [ "$port" -le 59999 ] ||
    rig_fail "SYN from $src:$port"
done || exit 1
echo "$syns" | awk '{print $2}' | sort -u | wc -l | grep -qx 3 || rig_fail "SYNs share a port"
echos=$(nat_fields wan 'icmp.type == 8' ip.src icmp.ident)
[ -n "$echos" ] || rig_fail "no echo request on the WAN side"
echo "$echos" | while read -r src ident; do
  [ "$src" = "$RIG_ROUTER_WAN_IP" ] && [ "$ident" -ge 50000 ] && [ "$ident" -le 59999 ] ||
    rig_fail "echo request from $src with identifier $ident"
done || exit 1
bad=$(nat_bad_checksums wan)
[ "$bad" = 0 ] || rig_fail "$bad frames with a bad checksum on the WAN side"
echo "ping and curl through the NAT: passed"
