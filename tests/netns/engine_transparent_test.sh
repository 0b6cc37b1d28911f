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
rig_wait_tcp "$RIG_ROUTER" 127.0.0.1 8200
mode=$(rig_field "$(rig_admin GET_CPROXY_OPTIONS '<serverName>fwd</serverName>')" proxyMode)
rig_check --else "tail -5 '$RIG_DIR'/*.log >&2" "proxy mode \"$mode\"" [ "$mode" = 1 ]

web=$RIG_DIR/web
mkdir -p "$web"
echo page >"$web/page.txt"
rig_background "$RIG_WAN" bash -c "exec '$RIG_PYTHON' -m http.server --bind '$RIG_WAN_IP' --directory '$web' 80 2>'$RIG_DIR/web.log'"
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 80

# Diverted: the WAN server answers the proxy, which connects from the router's WAN address.
rig_check_output got "curl through the transparent proxy" \
  rig_lan curl -sS --max-time 20 -D "$RIG_DIR/head.txt" "http://$RIG_WAN_IP/page.txt"
rig_check "the transparent proxy answered: $got" [ "$got" = page ]
rig_wait_for "the WAN server's log" grep -q 'GET /page.txt' "$RIG_DIR/web.log"
rig_check --else "cat '$RIG_DIR/web.log' >&2" "the request did not come through the proxy" \
  grep -q "^$RIG_ROUTER_WAN_IP .*GET /page.txt" "$RIG_DIR/web.log"
rig_check_not "the LAN host reached the WAN server itself" grep -q "^$RIG_LAN_IP " "$RIG_DIR/web.log"
# Another port is not diverted: nothing listens there.
rig_check_not "port 81 reached a server" \
  rig_lan curl -sS --max-time 5 -o /dev/null "http://$RIG_WAN_IP:81/" 2>/dev/null

kill -TERM "$engine"
wait "$engine"
status=$?
rig_check "engine exit status $status" [ "$status" = 0 ]
rig_check "the mode was not kept" grep -q '^ProxyMode=1' "$home/ZV - fwd.ini"
# The rule went with the engine: the LAN host now reaches the WAN server itself.
rig_check_output got "curl after the stop" rig_lan curl -sS --max-time 20 "http://$RIG_WAN_IP/page.txt"
rig_check "after the stop: $got" [ "$got" = page ]
rig_check_within "the LAN host in the WAN server's log" \
  grep -q "^$RIG_LAN_IP .*GET /page.txt" "$RIG_DIR/web.log"
echo "zvengine's transparent proxy through zvndis: passed"
