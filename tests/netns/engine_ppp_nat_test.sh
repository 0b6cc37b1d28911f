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
rig_check_within "the link's address on zvrp0" bash -c \
  "ip -n '$RIG_ROUTER' -4 -o addr show dev zvrp0 | grep -q 'inet $link_ip peer $peer_ip/32'"
rig_check_within "the LAN address on zvrl0" bash -c \
  "ip -n '$RIG_ROUTER' -4 -o addr show dev zvrl0 | grep -q 'inet $RIG_ROUTER_LAN_IP/'"
rig_router ip route add default dev zvrp0 || rig_fail "default route over the link"
rig_wait_for "the router to reach the peer" rig_router ping -c 1 -W 1 $peer_ip

rig_run_engine
engine=$RIG_ENGINE_PID

# The link's address, and its WAN entry by the link's name.
linkIPs=$(rig_admin_addresses rp0)
rig_check "rp0 addresses \"$linkIPs\"" [ "$linkIPs" = "$link_ip" ]
wanlb=$(rig_field "$(rig_admin GET_WANLB_SETTINGS)" WANLBData)
rig_check "WAN entries \"$wanlb\"" rig_matches ",$wanlb," "*,rp0\*$link_ip\**"
# The DNS server of the NAT settings is the host beyond the link: NAT on sends the LAN's queries
# there.
nat_dns_server "$RIG_WAN" "$peer_ip"
rig_admin_nat_on rl0 "" "$peer_ip"
nat_check_dns_redirected "$peer_ip"

# Downloads from beyond the link arrive whole, sent to the link's address.
web=$RIG_DIR/web
mkdir -p "$web"
head -c 300000 /dev/urandom >"$web/page.bin"
rig_background "$RIG_WAN" bash -c "exec '$RIG_PYTHON' -m http.server --bind '$peer_ip' --directory '$web' 8080 2>'$RIG_DIR/web.log'"
rig_wait_tcp "$RIG_WAN" "$peer_ip" 8080
for i in 1 2; do
  rm -f "$RIG_DIR/got.bin"
  rig_check "curl through the NAT over the link" \
    rig_lan curl -sS --max-time 20 -o "$RIG_DIR/got.bin" "http://$peer_ip:8080/page.bin"
  rig_check "the page changed over the link" cmp -s "$web/page.bin" "$RIG_DIR/got.bin"
done
rig_check --else "cat '$RIG_DIR/web.log' >&2" "requests not from the link's address" \
  grep -q "^$link_ip .*GET /page.bin" "$RIG_DIR/web.log"
rig_check_not "the LAN address reached the WAN host" grep -q "^$RIG_LAN_IP " "$RIG_DIR/web.log"
echo "zvengine's NAT over a point-to-point uplink: passed"
