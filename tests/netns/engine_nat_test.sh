#!/usr/bin/env bash
# zvengine in the router namespace drives the zvndis there: the NAT commands name the rig's
# adapters and their addresses as the router's own interfaces show them; NAT switched on by
# command takes the LAN host's traffic to the WAN host with the router's public address, the NAT
# log gets its lines, and the settings reach "ZV.ini" when the engine stops.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
[ -x "${ZVENGINE:-}" ] || rig_fail "ZVENGINE is not set"
rig_create

rig_start_engine
home=$RIG_ENGINE_HOME
engine=$RIG_ENGINE_PID

admin() {
  rig_router curl -s --max-time 20 -H 'Content-Type: text/xml' --data-binary \
    "<message><type>request</type><adminlogindata><username>admin</username><password></password></adminlogindata><requestType>$1</requestType><data>${2:-}</data></message>" \
    http://127.0.0.1:8200/
}
# field REPLY NAME: the text of one reply field ("" when empty or missing).
field() { sed -n "s|.*<$2>\([^<]*\)</$2>.*|\1|p" <<<"$1"; }

settings=$(admin GET_NPAT_SETTINGS)
adapters=$(field "$settings" adapterList)
case ",$adapters," in *,rl0,*) ;; *) rig_fail "adapter list \"$adapters\" lacks rl0" ;; esac
case ",$adapters," in *,rw0,*) ;; *) rig_fail "adapter list \"$adapters\" lacks rw0" ;; esac
lanIPs=$(field "$(admin GET_NPAT_IP_LIST_PER_ADAPTER '<LANAdapter>rl0</LANAdapter>')" IPList)
[ "$lanIPs" = "$RIG_ROUTER_LAN_IP" ] || rig_fail "rl0 addresses \"$lanIPs\""
wanIPs=$(field "$(admin GET_NPAT_IP_LIST_PER_ADAPTER '<LANAdapter>rw0</LANAdapter>')" IPList)
[ "$wanIPs" = "$RIG_ROUTER_WAN_IP" ] || rig_fail "rw0 addresses \"$wanIPs\""
# Every adapter with an address became a WAN entry, shown by its name.
wanlb=$(field "$(admin GET_WANLB_SETTINGS)" WANLBData)
case ",$wanlb," in *,rw0*$RIG_ROUTER_WAN_IP*1000,*) ;; *) rig_fail "WAN entries \"$wanlb\"" ;; esac

reply=$(admin SET_NPAT_SETTINGS "<NPATEnabled>true</NPATEnabled><LANAdapter>rl0</LANAdapter><blockedNATIPList>192.0.2.77</blockedNATIPList><defaultDNS>192.0.2.53</defaultDNS>")
[ "$(field "$reply" result)" = true ] || rig_fail "SET_NPAT_SETTINGS: $reply"
grep -q '<errorMessage\(/>\|></errorMessage>\)' <<<"$reply" || rig_fail "NAT refused: $reply"
[ "$(field "$(admin GET_NPAT_SETTINGS)" NPATEnabled)" = true ] || rig_fail "NAT not on"
admin SET_NPAT_LOG_SETTINGS "<fileLogsEnabled>true</fileLogsEnabled><logFile>$home/logs/nat.log</logFile><logRotationDay>0</logRotationDay><logRotationHour>0</logRotationHour>" >/dev/null

# LAN traffic reaches the WAN host translated: its web server sees the router's public address.
web=$RIG_DIR/web
mkdir -p "$web"
echo page >"$web/page.txt"
rig_background "$RIG_WAN" bash -c "exec '$RIG_PYTHON' -m http.server --bind '$RIG_WAN_IP' --directory '$web' 8080 2>'$RIG_DIR/web.log'"
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080
for i in 1 2; do
  [ "$(rig_lan curl -sS --max-time 20 "http://$RIG_WAN_IP:8080/page.txt")" = page ] ||
    rig_fail "curl through the NAT"
done
rig_wait_for "the WAN server's log" grep -q 'GET /page.txt' "$RIG_DIR/web.log"
grep -q "^$RIG_LAN_IP " "$RIG_DIR/web.log" && rig_fail "the LAN address reached the WAN host: $(cat "$RIG_DIR/web.log")"
grep -q "^$RIG_ROUTER_WAN_IP .*GET /page.txt" "$RIG_DIR/web.log" ||
  rig_fail "requests not from the router's address: $(cat "$RIG_DIR/web.log")"
counters=$(admin GET_NPAT_COUNTERS)
[ "$(field "$counters" uploadBytes)" -gt 0 ] && [ "$(field "$counters" downloadBytes)" -gt 0 ] ||
  rig_fail "NAT counters did not move: $counters"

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
admin SET_PAT_RULES "<PATRules>$rule</PATRules>" >/dev/null
[ "$(field "$(admin GET_NPAT_SETTINGS)" PATRules)" = "$rule" ] || rig_fail "port rule not kept"
got=$(rig_wan curl -sS --max-time 10 "http://$RIG_ROUTER_WAN_IP:8090/inside.txt") ||
  rig_fail "WAN client through the port rule"
[ "$got" = inside ] || rig_fail "the port rule answered: $got"
grep -q "^$RIG_WAN_IP .*GET /inside.txt" "$RIG_DIR/lanweb.log" ||
  rig_fail "the LAN server did not see the WAN client: $(cat "$RIG_DIR/lanweb.log")"

kill -TERM "$engine"
wait "$engine" || rig_fail "engine exit status $?"
grep -q '^LANAdapterFriendlyName=rl0' "$home/ZV.ini" || rig_fail "LAN adapter not saved"
grep -q '^Enabled=1' "$home/ZV.ini" || rig_fail "NAT switch not saved"
grep -qF "PATRulesList=$rule" "$home/ZV.ini" || rig_fail "port rule not saved"
# The NAT log: its header, then one line per translation of the LAN host's connections.
log=$(sed -n 's/^OldLogPath=//p' "$home/ZV.ini" | tr -d '\r')
head -1 "$log" | grep -q '^# Morvane ZvProxy NPAT Log' || rig_fail "NAT log header: $log"
grep -q " 6 $RIG_LAN_IP [0-9]* [0-9]* $RIG_WAN_IP 8080" "$log" || rig_fail "no NAT log line: $(cat "$log")"
echo "zvengine drives zvndis in the rig: passed"
