#!/usr/bin/env bash
# zvengine in the router namespace drives the zvndis there: the NAT commands name the rig's
# adapters and their addresses as the router's own interfaces show them, NAT is switched on by
# command, and the settings reach "ZV.ini" when the engine stops.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
[ -x "${ZVENGINE:-}" ] || rig_fail "ZVENGINE is not set"
rig_create

home=$RIG_DIR/engine
mkdir -p "$home"
# The namespace is the rig's own: fixed ports are free there.
cat >"$home/ZV.ini" <<INI
[AdminServer]
IP=127.0.0.1
Port=8200
SecurePort=8201
[ServerData]
RunWebServerNextTime=0
INI
rig_background "$RIG_ROUTER" env ZV_HOME="$home" ZV_NDIS_SOCKET="$RIG_SOCKET" "$ZVENGINE"
engine=$RIG_LAST_PID
rig_wait_tcp "$RIG_ROUTER" 127.0.0.1 8200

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

kill -TERM "$engine"
wait "$engine" || rig_fail "engine exit status $?"
grep -q '^LANAdapterFriendlyName=rl0' "$home/ZV.ini" || rig_fail "LAN adapter not saved"
grep -q '^Enabled=1' "$home/ZV.ini" || rig_fail "NAT switch not saved"
echo "zvengine drives zvndis in the rig: passed"
