#!/usr/bin/env bash
# WAN load balancing with two WAN links (rw0 and rv0). Both WAN hosts serve the same 40 server
# addresses (198.18.0.x on their loopback) and answer which host they are; the router routes
# those addresses through rw0. New connections from the LAN host are shared by weight; when the
# second link stops answering it leaves service, and it comes back once it answers again.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
RIG_SECOND_WAN=1 rig_create
source "$here/nat.sh"

servers=60
for ns in "$RIG_WAN" "$RIG_WAN2"; do
  web=$RIG_DIR/web-$ns
  mkdir -p "$web"
  [ "$ns" = "$RIG_WAN" ] && echo wan1 >"$web/who" || echo wan2 >"$web/who"
  for ((i = 1; i <= servers; i++)); do ip -n "$ns" addr add "198.18.0.$i/32" dev lo; done
  rig_background "$ns" "$RIG_PYTHON" -m http.server --bind 0.0.0.0 --directory "$web" 8080 \
    2>/dev/null
  rig_wait_tcp "$ns" 198.18.0.1 8080
done
ip -n "$RIG_LAN" route add 198.18.0.0/24 via "$RIG_ROUTER_LAN_IP" || rig_fail "LAN route"
ip -n "$RIG_ROUTER" route add 198.18.0.0/24 via "$RIG_WAN_IP" || rig_fail "router route"

mac_of() { rig_zvndisctl adapters | awk -v n="$1" '$2 == n { print $6 }'; }
gateway1=$(rig_wan cat /sys/class/net/wan0/address)
gateway2=$(rig_wan2 cat /sys/class/net/wan0/address)
table=$("$RIG_PYTHON" "$here/nat_wan_lb.py" "$(mac_of rw0)" "$gateway1" "$RIG_ROUTER_WAN_IP" 1000 \
  "$(mac_of rv0)" "$gateway2" "$RIG_ROUTER_WAN2_IP" 1000) || rig_fail "table"
rig_zvndisctl raw 0x8300218C 0 01000000 >/dev/null || rig_fail "EnableWANLB"
rig_zvndisctl raw 0x83002190 0 "$table" >/dev/null || rig_fail "AddWANLBConfiguration"

# who N [SECONDS]: which WAN host answered a new connection to server N ("none" when none did).
who() {
  rig_lan curl -s --max-time "${2:-3}" "http://198.18.0.$1:8080/who" 2>/dev/null || echo none
}

# Shares: equal weights, 30 new connections.
n1=0 n2=0
for ((i = 1; i <= 30; i++)); do
  answer=$(who "$i")
  rig_check "no answer from server $i" rig_matches "$answer" "wan[12]"
  [ "$answer" = wan1 ] && n1=$((n1 + 1)) || n2=$((n2 + 1))
done
echo "  shares over 30 connections: wan1 $n1, wan2 $n2"
rig_check "flows not shared: wan1 $n1, wan2 $n2" [ "$n1" -ge 5 ]
rig_check "flows not shared: wan1 $n1, wan2 $n2" [ "$n2" -ge 5 ]

# Blackhole: the second WAN host's answers go nowhere. Its link leaves service once more than 20
# packets went unanswered and its 10-second reply window has passed.
rig_wan2 ip route add blackhole "$RIG_ROUTER_WAN2_IP/32" || rig_fail "blackhole"
next=31 streak=0 deadline=$((SECONDS + 40))
while [ "$streak" -lt 8 ]; do
  rig_check "the blackholed link stayed in service" [ "$SECONDS" -lt "$deadline" ]
  # A few connections at once, so the unanswered SYNs add up quickly.
  pids=()
  for ((j = 0; j < 4; j++)); do
    echo "$(who $(((next + j - 1) % servers + 1)) 1)" >"$RIG_DIR/who-$j" &
    pids+=($!)
  done
  wait "${pids[@]}"
  next=$((next + 4))
  for ((j = 0; j < 4; j++)); do
    [ "$(cat "$RIG_DIR/who-$j")" = wan1 ] && streak=$((streak + 1)) || streak=0
  done
done
echo "  the blackholed link left service; $streak connections in a row through wan1"

# Answers again: back in service after its down time, and new connections reach it again.
rig_wan2 ip route del blackhole "$RIG_ROUTER_WAN2_IP/32" || rig_fail "blackhole removed"
deadline=$((SECONDS + 30))
while [ "$(who $((next % servers + 1)))" != wan2 ]; do
  rig_check "the link did not come back" [ "$SECONDS" -lt "$deadline" ]
  next=$((next + 1))
  sleep 0.5
done
echo "WAN load balancing through the NAT: passed"
