#!/usr/bin/env bash
# zvengine switches NAT on over a point-to-point uplink: the router's WAN side is a layer-3 link
# (a TUN on each side, joined by tun_relay.py) that came up before the daemon bound it, with its
# default route through the link and no gateway named, as a dial-up link has. The engine lists
# the link's address, makes it a WAN entry, and the LAN host's requests reach a server beyond the
# link from the link's address.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
[ -x "${ZVENGINE:-}" ] || rig_fail "ZVENGINE is not set"
# The router forwards by itself until the daemon below binds its LAN side and the link.
rig_create --plain
source "$here/nat.sh"

link_ip=203.0.113.1 peer_ip=203.0.113.2  # rig_tun_link's
# The WAN host answers only what comes from the link's address.
ip -n "$RIG_WAN" route del 192.0.2.0/24 || rig_fail "the WAN host's route to the LAN"
rig_tun_link

RIG_SOCKET=$RIG_DIR/zvndis.sock
cat >"$RIG_DIR/zvndis.ini" <<INI
[Device]
SocketPath=$RIG_SOCKET
StateFolder=$RIG_DIR/state
Adapters=rl0,rp0
INI
rig_background "$RIG_ROUTER" "$ZVNDIS" "$RIG_DIR/zvndis.ini" 2>"$RIG_DIR/zvndis.log"
daemon=$RIG_LAST_PID
rig_wait_for "rp0 to be bound" grep -q "rp0 bound as zvrp0" "$RIG_DIR/zvndis.log"
rig_wait_for "the control socket" test -S "$RIG_SOCKET"
rig_wait_for "the link's address on zvrp0" bash -c \
  "ip -n '$RIG_ROUTER' -4 -o addr show dev zvrp0 | grep -q 'inet $link_ip peer $peer_ip/32'"
rig_wait_for "the LAN address on zvrl0" bash -c \
  "ip -n '$RIG_ROUTER' -4 -o addr show dev zvrl0 | grep -q 'inet $RIG_ROUTER_LAN_IP/'"
rig_router ip route add default dev zvrp0 || rig_fail "default route over the link"
rig_wait_for "the router to reach the peer" rig_router ping -c 1 -W 1 $peer_ip

rig_run_engine
engine=$RIG_ENGINE_PID

