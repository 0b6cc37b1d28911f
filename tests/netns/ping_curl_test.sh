#!/usr/bin/env bash
# ping and curl between the LAN and the WAN host pass through zvndis on the router unchanged,
# both ways, and the router's TAPs carry the adapters' addresses and MTUs. The interfaces carry
# finished frames (offloads off); the TAPs take large TCP segments (segmentation offload on).
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
rig_require_tools curl
RIG_MTU_DECREMENT=40 rig_create

# The TAP stands for the adapter: its MAC address, and the MTU lowered by "MTUDecrement".
rl0_mac=$(rig_zvndisctl adapters | awk '$2 == "rl0" { print $6 }')
tap_mac=$(rig_router cat /sys/class/net/zvrl0/address)
rig_check "TAP address $tap_mac, adapter $rl0_mac" [ -n "$rl0_mac" ]
rig_check "TAP address $tap_mac, adapter $rl0_mac" [ "$rl0_mac" = "$tap_mac" ]
tap_mtu=$(rig_router cat /sys/class/net/zvrl0/mtu)
rig_check "TAP MTU $tap_mtu, expected 1500 - 40" [ "$tap_mtu" = 1460 ]
for dev in rl0 rw0; do
  rig_check_not "offloads still on at $dev" grep -E \
    '^(tcp-segmentation-offload|generic-segmentation-offload|generic-receive-offload|tx-checksumming): on' \
    <<<"$(rig_router ethtool -k "$dev")"
done
for dev in zvrl0 zvrw0; do
  rig_check "no TCP segmentation offload at $dev" grep -q '^tcp-segmentation-offload: on' \
    <<<"$(rig_router ethtool -k "$dev")"
done

rig_check "ping LAN -> WAN" rig_lan ping -c 3 -i 0.2 -W 2 "$RIG_WAN_IP" >/dev/null
rig_check "ping WAN -> LAN" rig_wan ping -c 3 -i 0.2 -W 2 "$RIG_LAN_IP" >/dev/null
# A full-size echo: 1432 bytes of data make a 1460-byte packet, what the router's MTU allows.
rig_check "full-size ping" rig_lan ping -c 2 -i 0.2 -W 2 -s 1432 -M do "$RIG_WAN_IP" >/dev/null

web=$RIG_DIR/web
mkdir -p "$web"
head -c 200000 /dev/urandom >"$web/page.bin"
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind "$RIG_WAN_IP" --directory "$web" 8080
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080
rig_check "curl LAN -> WAN" \
  rig_lan curl -sS --max-time 20 -o "$RIG_DIR/got.bin" "http://$RIG_WAN_IP:8080/page.bin"
rig_check "page changed on the way" cmp -s "$web/page.bin" "$RIG_DIR/got.bin"

# And the other way, to a server on the LAN host.
rig_background "$RIG_LAN" "$RIG_PYTHON" -m http.server --bind "$RIG_LAN_IP" --directory "$web" 8081
rig_wait_tcp "$RIG_LAN" "$RIG_LAN_IP" 8081
rig_check "curl WAN -> LAN" \
  rig_wan curl -sS --max-time 20 -o "$RIG_DIR/got2.bin" "http://$RIG_LAN_IP:8081/page.bin"
rig_check "page changed on the way back" cmp -s "$web/page.bin" "$RIG_DIR/got2.bin"
echo "ping and curl through zvndis: passed"
