#!/usr/bin/env bash
# A LAN client's web connection to any address lands on the router's transparent listener, and
# the listener learns from GetProxyPortInfo the destination the client first addressed. The
# router's own addresses are on the exclude list and are never diverted.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
source "$here/stage_records.sh"
rig_require_root
rig_create

proxy_port=3128
for address in "$RIG_ROUTER_LAN_IP" "$RIG_ROUTER_WAN_IP"; do
  stage_command $ZV_SET_PROXY_EXCLUDE 0 "$(hex_addr "$address")" >/dev/null
done
# Clients of the LAN, port 80, to the listener on the router's LAN address.
stage_command $ZV_SET_PROXY_REDIRECTION_RULE 0 \
  "$(rig_le32 1)$(hex_addr 192.0.2.0)$(hex_addr 255.255.255.0)$(hex_port 80)$(hex_addr "$RIG_ROUTER_LAN_IP")$(hex_port $proxy_port)" \
  >/dev/null

rig_background "$RIG_ROUTER" python3 "$here/transparent_listener.py" "$RIG_ROUTER_LAN_IP" \
  $proxy_port "$ZVNDISCTL" "$RIG_SOCKET"
rig_wait_tcp "$RIG_ROUTER" "$RIG_ROUTER_LAN_IP" $proxy_port

for target in 198.51.100.77 203.0.113.9 "$RIG_WAN_IP"; do
  rig_check_output got "curl $target" rig_lan curl -sS --max-time 10 "http://$target/any/page"
  rig_check "curl $target answered: $got" [ "$got" = "destination $target:80" ]
done

# A client port used again for another server (as a client's port choice may do while the first
# connection's session is fresh) is answered as that server.
for target in 198.51.100.77 203.0.113.9; do
  # The port is bound anew once the connection before has fully ended on the client's side.
  rig_wait_for "client port 45123 free" bash -c \
    "[ -z \"\$(ip netns exec $RIG_LAN ss -tanH 'sport = :45123')\" ]"
  rig_check_output got "curl $target from port 45123" \
    rig_lan curl -sS --max-time 10 --local-port 45123 "http://$target/again"
  rig_check "curl $target from port 45123 answered: $got" [ "$got" = "destination $target:80" ]
done

# Another port is not diverted: the WAN host has no server there.
rig_check_not "port 81 reached a server" \
  rig_lan curl -sS --max-time 5 -o /dev/null "http://$RIG_WAN_IP:81/" 2>/dev/null
# An excluded address is not diverted: nothing listens on the router's port 80.
rig_check_not "the router's own address was diverted" \
  rig_lan curl -sS --max-time 5 -o /dev/null "http://$RIG_ROUTER_LAN_IP/" 2>/dev/null
echo "transparent-proxy redirection through zvndis: passed"
