#!/usr/bin/env bash
# The NAT examples of docs/administration.md as written: zvengine and zvndis in the router
# namespace, the "LAN" examples on the LAN host, the web site they reach on the WAN host. The
# examples themselves are run and compared by tests/e2e/admin_guide_test.py --nat.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/rig.sh"
rig_require_root
[ -x "${ZVENGINE:-}" ] || rig_fail "ZVENGINE is not set"
rig_require_tools curl
rig_create
source "$here/nat.sh"

# The WAN side's gateway: the engine's table of Internet links resolves it.
rig_router ip route add default via "$RIG_WAN_IP" dev zvrw0 || rig_fail "default route"
rig_router ping -c 1 -W 2 "$RIG_WAN_IP" >/dev/null || rig_fail "router -> WAN host"

web=$RIG_DIR/web
mkdir -p "$web"
echo page >"$web/index.html"
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind "$RIG_WAN_IP" --directory "$web" 8080
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080

home=$RIG_DIR/engine
mkdir -p "$home"
# The namespace is the rig's own: fixed ports are free there.
printf '[AdminServer]\nIP=127.0.0.1\nPort=8200\nSecurePort=8201\n[ServerData]\nRunWebServerNextTime=0\n' \
  >"$home/ZV.ini"
rig_background "$RIG_ROUTER" env ZV_HOME="$home" ZV_NDIS_SOCKET="$RIG_SOCKET" "$ZVENGINE"
rig_wait_tcp "$RIG_ROUTER" 127.0.0.1 8200

rig_check "the NAT examples of the guide" \
  env ZV=http://127.0.0.1:8200/ ZV_HOME="$home" LAN_ADAPTER=rl0 WEB="http://$RIG_WAN_IP:8080/" \
  RIG_ROUTER="$RIG_ROUTER" RIG_LAN="$RIG_LAN" \
  "$RIG_PYTHON" "$here/../e2e/admin_guide_test.py" --nat "$here/../.."

# What the NAT switch does to traffic: the guide ends with NAT off, and a LAN host's DNS query to
# a made-up server then reaches no DNS server; switched on again by the same command, now naming
# the WAN host as the DNS server, the NAT sends a later query there, translated to the router's
# public address as at the first switch-on. The first would have come before it.
nat_dns_server "$RIG_WAN" "$RIG_WAN_IP"
nat_dns_ask off.zv.test
rig_admin_nat_on rl0 "" "$RIG_WAN_IP"
nat_check_dns_redirected "$RIG_WAN_IP"
rig_check --else "cat '$RIG_DIR/dns-$RIG_WAN_IP.log' >&2" \
  "NAT on again after off, yet the LAN host's DNS query left untranslated (not from the public address $RIG_ROUTER_WAN_IP)" \
  grep -q "query\[A\] zv\.test from ${RIG_ROUTER_WAN_IP//./\\.}\$" "$RIG_DIR/dns-$RIG_WAN_IP.log"
rig_check_not --else "cat '$RIG_DIR/dns-$RIG_WAN_IP.log' >&2" \
  "NAT off, yet the LAN host's DNS query reached the DNS server" \
  grep -q 'query\[A\] off\.zv\.test ' "$RIG_DIR/dns-$RIG_WAN_IP.log"
echo "the NAT examples of the administration guide in the rig: passed"
