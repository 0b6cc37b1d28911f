#!/usr/bin/env bash
# A point-to-point link without Ethernet (a TUN on each side, joined by tun_relay.py) bound as a
# WAN adapter by a second daemon: the link's address (with its peer) and its route move to the
# TUN "zvrp0"; the adapter is listed with the WAN medium, follows the link's up and down (its RAS
# link comes and goes), carries the router's own traffic and the LAN's through the NAT; the
# address and route are back on the link when the daemon stops.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
rig_create
source "$here/nat.sh"

rig_tun_link
ip -n "$RIG_ROUTER" route add 203.0.113.128/25 via 203.0.113.2 dev rp0 || rig_fail "rp0's route"

# The link's own daemon; the commands below go to it.
rig_daemon_ini p rp0
rig_background "$RIG_ROUTER" "$ZVNDIS" "$RIG_DIR/p.ini" 2>"$RIG_DIR/p.log"
daemon=$RIG_LAST_PID
rig_wait_for "rp0 to be bound" grep -q "rp0 bound as zvrp0" "$RIG_DIR/p.log"
RIG_SOCKET=$RIG_DIR/p.sock

# on DEV: the link's address and route are on DEV.
on() {
  rig_router ip -4 -o addr show dev "$1" | grep -q "inet 203.0.113.1 peer 203.0.113.2/32" &&
    rig_router ip route show 203.0.113.128/25 | grep -q "via 203.0.113.2 dev $1"
}
rig_check_within "the address and route on zvrp0" on zvrp0
rig_check_not "rp0 kept its address" grep -q inet <<<"$(rig_router ip -4 -o addr show dev rp0)"

# ras_links: the number of RAS links of rp0 (GetRasLinks).
ras_links() {
  local hex
  hex=$(rig_zvndisctl raw 0x8300210C 268292 "$(rig_le32 "$(nat_handle rp0)")") || return 1
  echo $((16#${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}))
}
ras_links_are() { [ "$(ras_links)" = "$1" ]; }
rig_check_within "rp0's line-up" ras_links_are 1
rig_zvndisctl adapters >&2
rig_check "rp0 is not listed with the WAN medium" \
  [ "$(rig_zvndisctl adapters | awk '$2 == "rp0" { print $4 }')" = 3 ]

rig_check_within "the router to reach the WAN host over rp0" rig_router ping -c 1 -W 1 203.0.113.2
nat_set_provider rp0 203.0.113.1
# The WAN host has no route to the LAN: only translated packets are answered.
rig_check "LAN ping through the NAT over rp0" rig_lan ping -c 3 -i 0.2 -W 2 203.0.113.2 >/dev/null
web=$RIG_DIR/web
mkdir -p "$web"
head -c 200000 /dev/urandom >"$web/page.bin"
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind 203.0.113.2 --directory "$web" 8080
rig_wait_tcp "$RIG_WAN" 203.0.113.2 8080
rig_check "curl through the NAT over rp0" \
  rig_lan curl -sS --max-time 20 -o "$RIG_DIR/got.bin" "http://203.0.113.2:8080/page.bin"
rig_check "page changed over rp0" cmp -s "$web/page.bin" "$RIG_DIR/got.bin"
rig_check "no TCP mapping" [ "$(nat_table_size 6)" -ge 1 ]

# Down: the RAS link goes, nothing passes; up again: it comes back and traffic flows.
ip -n "$RIG_ROUTER" link set rp0 down || rig_fail "rp0 down"
rig_check_within "rp0's line-down" ras_links_are 0
rig_check_not "a ping passed while rp0 is down" rig_lan ping -c 1 -W 1 203.0.113.2 >/dev/null
ip -n "$RIG_ROUTER" link set rp0 up || rig_fail "rp0 up again"
rig_check_within "rp0's line-up again" ras_links_are 1
rig_check_within "LAN ping after rp0 came back" rig_lan ping -c 1 -W 1 203.0.113.2

kill -TERM "$daemon"
rig_check --else "cat '$RIG_DIR/p.log' >&2" "the link's daemon did not end cleanly" wait "$daemon"
rig_check_within "the address and route back on rp0" on rp0
echo "point-to-point link: passed"
