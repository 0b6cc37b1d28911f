#!/usr/bin/env bash
# zvengine's content proxy in transparent mode on the router: at its start the engine puts the
# proxy's redirection rule into the zvndis there, so the LAN host's plain HTTP to the WAN server
# is diverted through the proxy (the WAN server sees the router's address, not the LAN host's),
# the proxy fetching from the destination the LAN host addressed; at the engine's stop the rule
# goes, and the same request reaches the WAN server straight from the LAN host.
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
[Web Listeners]
Count=0
[Content Web Listeners]
Count=1
0=fwd
INI
cat >"$home/ZV - fwd.ini" <<INI
[CProxyServerData]
UserSetHTTPServerIP=$RIG_ROUTER_LAN_IP
WebServerPort=3128
ProxyMode=1
TransparentProxyRedirectionPort=80
TransparentProxyNetworkIP=192.0.2.0
transparentProxyNetworkMask=255.255.255.0
INI
rig_background "$RIG_ROUTER" env ZV_HOME="$home" ZV_NDIS_SOCKET="$RIG_SOCKET" "$ZVENGINE"
engine=$RIG_LAST_PID
rig_wait_tcp "$RIG_ROUTER" "$RIG_ROUTER_LAN_IP" 3128

