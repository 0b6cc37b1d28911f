#!/usr/bin/env bash
# The console's NPAT and WAN Load Balancer tabs against zvengine in the router namespace: the
# console's own test (class NATRigTest of zv_gui_console6_test) runs offscreen in the router
# namespace, switches NAT on for the LAN adapter, makes a port range rule in the rule dialog and
# assigns a WAN address, and checks each with curl from the rig's hosts.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
[ -x "${ZVENGINE:-}" ] || rig_fail "ZVENGINE is not set"
[ -x "${ZV_CONSOLE_TEST:-}" ] || rig_fail "ZV_CONSOLE_TEST is not set"
rig_require_tools curl
rig_create

# A second router address on the LAN side: the console leaves it out of NAT.
rig_router ip addr add 192.0.2.77/24 dev zvrl0 || rig_fail "second LAN address"
# The port rule's server listens on a private address of the LAN host (balancing translates
# every packet bound for a public one, see engine_nat_test.sh).
inside_ip=10.77.0.2
rig_router ip addr add 10.77.0.1/24 dev zvrl0 || rig_fail "private router address"
rig_lan ip addr add "$inside_ip/24" dev lan0 || rig_fail "private LAN address"

rig_start_engine

web=$RIG_DIR/web
mkdir -p "$web"
echo page >"$web/page.txt"
head -c 300000 /dev/zero >"$web/large.bin"
rig_background "$RIG_WAN" bash -c "exec '$RIG_PYTHON' -m http.server --bind '$RIG_WAN_IP' --directory '$web' 8080 2>'$RIG_DIR/web.log'"
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080
lanweb=$RIG_DIR/lanweb
mkdir -p "$lanweb"
echo inside >"$lanweb/inside.txt"
rig_background "$RIG_LAN" bash -c "exec '$RIG_PYTHON' -m http.server --bind '$inside_ip' --directory '$lanweb' 8000 2>'$RIG_DIR/lanweb.log'"
rig_wait_tcp "$RIG_LAN" "$inside_ip" 8000

# The console's settings and runtime folders are the run's own.
mkdir -p "$RIG_DIR/xdg-config" "$RIG_DIR/xdg-runtime"
chmod 700 "$RIG_DIR/xdg-runtime"
rig_check "the console's NAT test" \
  rig_router env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$RIG_DIR/xdg-config" \
  XDG_RUNTIME_DIR="$RIG_DIR/xdg-runtime" ZV_GUI_TEST_CLASS=NATRigTest ZV_RIG_ADMIN_PORT=8200 \
  RIG_LAN="$RIG_LAN" RIG_WAN="$RIG_WAN" RIG_LAN_IP="$RIG_LAN_IP" RIG_WAN_IP="$RIG_WAN_IP" \
  RIG_ROUTER_LAN_IP="$RIG_ROUTER_LAN_IP" RIG_ROUTER_WAN_IP="$RIG_ROUTER_WAN_IP" RIG_INSIDE_IP="$inside_ip" \
  "$ZV_CONSOLE_TEST"
rig_check --else "cat '$RIG_DIR/web.log' >&2" "requests not from the router's address" \
  grep -q "^$RIG_ROUTER_WAN_IP .*GET /page.txt" "$RIG_DIR/web.log"
rig_check --else "cat '$RIG_DIR/lanweb.log' >&2" "the LAN server did not see the WAN client" \
  grep -q "^$RIG_WAN_IP .*GET /inside.txt" "$RIG_DIR/lanweb.log"
echo "the console administers NAT, port forwarding and WAN balancing in the rig: passed"
