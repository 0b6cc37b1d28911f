#!/usr/bin/env bash
# A client the engine blocked on one listener port of the router fails to connect there and
# still reaches another port; other clients are not blocked.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
source "$here/stage_records.sh"
rig_require_root
rig_create

web=$RIG_DIR/web
mkdir -p "$web"
echo hello >"$web/index.html"
for port in 8080 8081; do
  rig_background "$RIG_ROUTER" python3 -m http.server --bind 0.0.0.0 --directory "$web" $port
  rig_wait_tcp "$RIG_ROUTER" 127.0.0.1 $port
done
stage_command $ZV_SET_FIREWALL_RULE 0 "$(hex_addr "$RIG_WAN_IP")$(hex_port 8080)" >/dev/null

rig_check_not "the blocked client reached port 8080" \
  rig_wan curl -sS --max-time 3 -o /dev/null "http://$RIG_ROUTER_WAN_IP:8080/" 2>/dev/null
rig_check_output got "port 8081" rig_wan curl -sS --max-time 10 "http://$RIG_ROUTER_WAN_IP:8081/"
rig_check "port 8081 answered: $got" [ "$got" = hello ]
rig_check_output got "LAN to 8080" rig_lan curl -sS --max-time 10 "http://$RIG_ROUTER_LAN_IP:8080/"
rig_check "LAN to 8080 answered: $got" [ "$got" = hello ]
echo "client blocks through zvndis: passed"
