#!/usr/bin/env bash
# Binding an interface that holds the host's addresses: its IPv4 and IPv6 addresses, its routes
# and its permanent neighbour entries move to the TAP "zv<name>" (the host keeps its network
# there), and come back on the interface when the daemon ends by SIGTERM, SIGHUP or SIGINT, with
# the link-local address its own MAC gives. After SIGKILL, `zvndisctl restore` gives them back,
# and so does the next start of the daemon (which then binds the interface again).
# A bind that cannot move them part-way (the TAP's MTU, lowered by "MTUDecrement" below the
# 1280 bytes IPv6 needs, takes the IPv4 address but refuses the IPv6 one) is undone and logged:
# the interface keeps every address and route, its MAC, and no TAP or state file is left.
# A second daemon protects "rm0" (203.0.113.1/24, 2001:db8:1::1/64, the router's default route,
# an IPv6 route and a permanent neighbour of each family), whose peer "hm0" sits in the WAN
# namespace.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
rig_create

ip -n "$RIG_ROUTER" link add rm0 type veth peer name hm0 netns "$RIG_WAN" || rig_fail "veth rm0"
rig_wan ethtool -K hm0 rx off tx off tso off gso off gro off >/dev/null 2>&1
rig_wan sysctl -qw net.ipv6.conf.hm0.disable_ipv6=0
rig_router sysctl -qw net.ipv6.conf.rm0.disable_ipv6=0
ip -n "$RIG_WAN" link set hm0 up && ip -n "$RIG_ROUTER" link set rm0 up || rig_fail "links up"
ip -n "$RIG_WAN" addr add 203.0.113.2/24 dev hm0 &&
  ip -n "$RIG_WAN" -6 addr add 2001:db8:1::2/64 dev hm0 nodad || rig_fail "hm0 addresses"
ip -n "$RIG_ROUTER" addr add 203.0.113.1/24 dev rm0 &&
  ip -n "$RIG_ROUTER" -6 addr add 2001:db8:1::1/64 dev rm0 nodad &&
  ip -n "$RIG_ROUTER" route add default via 203.0.113.2 dev rm0 &&
  ip -n "$RIG_ROUTER" -6 route add 2001:db8:2::/64 via 2001:db8:1::2 dev rm0 ||
  rig_fail "rm0 addresses and routes"
ip -n "$RIG_ROUTER" neigh add 203.0.113.50 lladdr 02:00:00:00:00:50 dev rm0 nud permanent &&
  ip -n "$RIG_ROUTER" -6 neigh add 2001:db8:1::50 lladdr 02:00:00:00:00:51 dev rm0 nud permanent ||
  rig_fail "rm0's neighbours"
mac=$(rig_router cat /sys/class/net/rm0/address)
# link_local: rm0's link-local addresses (made from its MAC when IPv6 came on).
link_local() { rig_router ip -6 -o addr show dev rm0 scope link | awk '{ print $4 }'; }
rig_wait_for "rm0's link-local address" bash -c "ip netns exec '$RIG_ROUTER' ip -6 -o addr show dev rm0 scope link | grep -q fe80"
ll=$(link_local)
link_local_back() { [ "$(link_local)" = "$ll" ]; }

socket=$RIG_DIR/m.sock state=$RIG_DIR/mstate log=$RIG_DIR/m.log
rig_daemon_ini m rm0

start() {
  rig_start_daemon m rm0
  daemon=$RIG_LAST_PID
}

# stop SIGNAL: the daemon ends cleanly on it.
stop() {
  kill "-$1" "$daemon"
  wait "$daemon"
  local status=$?
  [ "$1" = KILL ] && return 0
  rig_check --else "cat '$log' >&2" "zvndis ended with $status on SIG$1" [ "$status" = 0 ]
}

# on DEV: the addresses and routes are on DEV. Each listing is taken whole before it is
# searched: `ip` writes one address (or route) at a time, and a `grep -q` that leaves at the
# first match makes the next write fail (SIGPIPE), which pipefail reports as a failed listing.
on() {
  local dev=$1
  [[ $(rig_router ip -4 -o addr show dev "$dev") == *"inet 203.0.113.1/24"* ]] || return 1
  [[ $(rig_router ip -6 -o addr show dev "$dev") == *"inet6 2001:db8:1::1/64"* ]] || return 1
  [[ $(rig_router ip route show default) == *"via 203.0.113.2 dev $dev"* ]] || return 1
  [[ $(rig_router ip -6 route show 2001:db8:2::/64) == *"via 2001:db8:1::2 dev $dev"* ]] || return 1
}
# neighbours_on DEV: the permanent neighbour entries are on DEV.
neighbours_on() {
  local listing
  listing=$(rig_router ip neigh show dev "$1" nud permanent) || return 1
  [[ $listing == *"203.0.113.50 lladdr 02:00:00:00:00:50 PERMANENT"* ]] &&
    [[ $listing == *"2001:db8:1::50 lladdr 02:00:00:00:00:51 PERMANENT"* ]]
}
pings() {
  rig_router ping -c 1 -W 1 203.0.113.2 && rig_router ping -6 -c 1 -W 1 2001:db8:1::2
}

moved() {
  rig_check_within "the addresses on zvrm0" on zvrm0
  rig_check_within "the permanent neighbours on zvrm0" neighbours_on zvrm0
  rig_check_not "rm0 kept its IPv4 address" rig_matches "$(rig_router ip -4 -o addr show dev rm0)" "*inet*"
  rig_check "no state file while bound" [ -f "$state/rm0.state" ]
  rig_check_within "pings through zvndis" pings
}
back() {
  rig_check_within "the addresses back on rm0" on rm0
  rig_check_within "the permanent neighbours back on rm0" neighbours_on rm0
  rig_check "rm0's MAC not given back" [ "$(rig_router cat /sys/class/net/rm0/address)" = "$mac" ]
  rig_check_within "rm0's own link-local address ($ll) back" link_local_back
  rig_check_not "state file left after giving back" [ -f "$state/rm0.state" ]
  rig_check_within "pings on rm0" pings
}

for signal in TERM HUP INT; do
  start
  moved
  stop "$signal"
  back
done

# Killed: the TAP and the addresses on it are gone; zvndisctl puts rm0 back.
start
moved
stop KILL
rig_check_within "zvrm0 to go" bash -c "! ip netns exec '$RIG_ROUTER' test -e /sys/class/net/zvrm0"
rig_check_not "rm0 has its addresses without a restore" on rm0
rig_check_output restored "zvndisctl restore" rig_router "$ZVNDISCTL" restore "$state"
rig_check "zvndisctl restore: $restored" grep -qx "rm0 given back" <<<"$restored"
back

# Killed again: the next start gives rm0 back before it binds it anew.
start
stop KILL
start
rig_check "start did not give rm0 back" grep -q "rm0 given back as an earlier run left it" "$log"
moved
stop TERM
back
# The move fails part-way: rm0 and the TAP's frame size leave the TAP too small for IPv6.
rig_router ip link set rm0 mtu 1300 && rig_wan ip link set hm0 mtu 1300 || rig_fail "MTU 1300"
[[ $(rig_router ip -6 -o addr show dev rm0) == *"2001:db8:1::1/64"* ]] ||
  rig_router ip -6 addr add 2001:db8:1::1/64 dev rm0 nodad
rig_router ip -6 route replace 2001:db8:2::/64 via 2001:db8:1::2 dev rm0
rig_wait_for "rm0 set up at MTU 1300" on rm0
printf '[Parameters]\nMTUDecrement=50\n' >>"$RIG_DIR/m.ini"
: >"$log"
rig_background "$RIG_ROUTER" "$ZVNDIS" "$RIG_DIR/m.ini" 2>"$log"
daemon=$RIG_LAST_PID
rig_check_within "the failed bind to be logged" \
  grep -q "rm0: addresses cannot move to zvrm0 .*; binding undone" "$log"
rig_wait_for "the control socket" test -S "$socket"
rig_check_not "rm0 reported bound" grep -q "rm0 bound as" "$log"
rig_check_not "zvrm0 left after the undone bind" rig_router test -e /sys/class/net/zvrm0
back
stop TERM
rig_check "rm0 lost its addresses when the daemon stopped" on rm0
echo "address move: passed"
