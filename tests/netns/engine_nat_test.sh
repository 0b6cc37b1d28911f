#!/usr/bin/env bash
# zvengine in the router namespace drives the zvndis there: the NAT commands name the rig's
# adapters and their addresses as the router's own interfaces show them; NAT switched on by
# command takes the LAN host's traffic to the WAN host with the router's public address, the NAT
# log gets its lines, and the settings reach "ZV.ini" when the engine stops.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
[ -x "${ZVENGINE:-}" ] || rig_fail "ZVENGINE is not set"
rig_create
source "$here/nat.sh"

rig_start_engine
home=$RIG_ENGINE_HOME
engine=$RIG_ENGINE_PID

settings=$(rig_admin GET_NPAT_SETTINGS)
adapters=$(rig_field "$settings" adapterList)
rig_check "adapter list \"$adapters\" lacks rl0" rig_matches ",$adapters," "*,rl0,*"
rig_check "adapter list \"$adapters\" lacks rw0" rig_matches ",$adapters," "*,rw0,*"
lanIPs=$(rig_admin_addresses rl0)
rig_check "rl0 addresses \"$lanIPs\"" [ "$lanIPs" = "$RIG_ROUTER_LAN_IP" ]
wanIPs=$(rig_admin_addresses rw0)
rig_check "rw0 addresses \"$wanIPs\"" [ "$wanIPs" = "$RIG_ROUTER_WAN_IP" ]
# Every adapter with an address became a WAN entry, shown by its name.
wanlb=$(rig_field "$(rig_admin GET_WANLB_SETTINGS)" WANLBData)
rig_check "WAN entries \"$wanlb\"" rig_matches ",$wanlb," "*,rw0*$RIG_ROUTER_WAN_IP*1000,*"

# The DNS server of the NAT settings is the WAN host: NAT on sends the LAN's queries there.
nat_dns_server "$RIG_WAN" "$RIG_WAN_IP"
rig_admin_nat_on rl0 192.0.2.77 "$RIG_WAN_IP"
rig_check "NAT not on" [ "$(rig_field "$(rig_admin GET_NPAT_SETTINGS)" NPATEnabled)" = true ]
nat_check_dns_redirected "$RIG_WAN_IP"
rig_admin SET_NPAT_LOG_SETTINGS "<fileLogsEnabled>true</fileLogsEnabled><logFile>$home/logs/nat.log</logFile><logRotationDay>0</logRotationDay><logRotationHour>0</logRotationHour>" >/dev/null

# LAN traffic reaches the WAN host translated: its web server sees the router's public address.
web=$RIG_DIR/web
mkdir -p "$web"
echo page >"$web/page.txt"
rig_background "$RIG_WAN" bash -c "exec '$RIG_PYTHON' -m http.server --bind '$RIG_WAN_IP' --directory '$web' 8080 2>'$RIG_DIR/web.log'"
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080
for i in 1 2; do
  rig_check "curl through the NAT" \
    [ "$(rig_lan curl -sS --max-time 20 "http://$RIG_WAN_IP:8080/page.txt")" = page ]
done
rig_wait_for "the WAN server's log" grep -q 'GET /page.txt' "$RIG_DIR/web.log"
rig_check_not --else "cat '$RIG_DIR/web.log' >&2" "the LAN address reached the WAN host" \
  grep -q "^$RIG_LAN_IP " "$RIG_DIR/web.log"
rig_check --else "cat '$RIG_DIR/web.log' >&2" "requests not from the router's address" \
  grep -q "^$RIG_ROUTER_WAN_IP .*GET /page.txt" "$RIG_DIR/web.log"
counters=$(rig_admin GET_NPAT_COUNTERS)
rig_check "NAT counters did not move: $counters" [ "$(rig_field "$counters" uploadBytes)" -gt 0 ]
rig_check "NAT counters did not move: $counters" [ "$(rig_field "$counters" downloadBytes)" -gt 0 ]

# A port rule set by command: a WAN client reaches a LAN server through a port of the router's
# public address. The engine's NAT balances over its WAN entries, and balancing translates every
# packet bound for a non-private address (the rig's LAN range is one), so the server listens on a
# private address of the LAN host.
inside_ip=10.77.0.2
rig_router ip addr add 10.77.0.1/24 dev zvrl0 || rig_fail "private router address"
rig_lan ip addr add "$inside_ip/24" dev lan0 || rig_fail "private LAN address"
lanweb=$RIG_DIR/lanweb
mkdir -p "$lanweb"
echo inside >"$lanweb/inside.txt"
rig_background "$RIG_LAN" bash -c "exec '$RIG_PYTHON' -m http.server --bind '$inside_ip' --directory '$lanweb' 8000 2>'$RIG_DIR/lanweb.log'"
rig_wait_tcp "$RIG_LAN" "$inside_ip" 8000
rule="$RIG_ROUTER_WAN_IP*8090*$inside_ip*8000*TCP"
rig_admin SET_PAT_RULES "<PATRules>$rule</PATRules>" >/dev/null
rig_check "port rule not kept" [ "$(rig_field "$(rig_admin GET_NPAT_SETTINGS)" PATRules)" = "$rule" ]
rig_check_output got "WAN client through the port rule" \
  rig_wan curl -sS --max-time 10 "http://$RIG_ROUTER_WAN_IP:8090/inside.txt"
rig_check "the port rule answered: $got" [ "$got" = inside ]
rig_check --else "cat '$RIG_DIR/lanweb.log' >&2" "the LAN server did not see the WAN client" \
  grep -q "^$RIG_WAN_IP .*GET /inside.txt" "$RIG_DIR/lanweb.log"

kill -TERM "$engine"
wait "$engine"
status=$?
rig_check "engine exit status $status" [ "$status" = 0 ]
rig_check "LAN adapter not saved" grep -q '^LANAdapterFriendlyName=rl0' "$home/ZV.ini"
rig_check "NAT switch not saved" grep -q '^Enabled=1' "$home/ZV.ini"
rig_check "port rule not saved" grep -qF "PATRulesList=$rule" "$home/ZV.ini"
# The NAT log: its header, then one line per translation of the LAN host's connections.
log=$(sed -n 's/^OldLogPath=//p' "$home/ZV.ini" | tr -d '\r')
rig_check --else "cat '$home/ZV.ini' >&2" \
  "no NAT log: \"ZV.ini\" names no NAT log file (OldLogPath), so the NAT log never started" [ -n "$log" ]
rig_check "no NAT log: $log was never written" [ -s "$log" ]
header=$(head -1 "$log")
rig_check "the NAT log $log does not start with its header: \"$header\"" \
  rig_matches "$header" "# Morvane ZvProxy NPAT Log*"
rig_check --else "cat '$log' >&2" "no NAT log line" \
  grep -q " 6 $RIG_LAN_IP [0-9]* [0-9]* $RIG_WAN_IP 8080" "$log"
echo "zvengine drives zvndis in the rig: passed"
