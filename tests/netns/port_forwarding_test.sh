#!/usr/bin/env bash
# A WAN client reaches LAN servers through ports of the router's public address: one forwarded
# port, and a port range mapped onto another range; QueryRedirectDestination names the public end
# of the client's connection.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
source "$here/stage_records.sh"
rig_require_root
rig_create

wan=$(rig_adapter_handle rw0)
rig_check "no adapter rw0" [ -n "$wan" ]
tcp=6 flags=$((0x02 | 0x08 | 0x10))  # destination address, destination ports, protocol
stage_command $ZV_SET_REDIRECT_FILTER 0 \
  "$(redirect_filter "$wan" 1 $flags "$RIG_ROUTER_WAN_IP" 8080 8080 $tcp "$RIG_LAN_IP" 8000 8000)" \
  >/dev/null
stage_command $ZV_SET_REDIRECT_FILTER 0 \
  "$(redirect_filter "$wan" 2 $flags "$RIG_ROUTER_WAN_IP" 9000 9009 $tcp "$RIG_LAN_IP" 9100 9109)" \
  >/dev/null

web=$RIG_DIR/web
mkdir -p "$web"
head -c 100000 /dev/urandom >"$web/page.bin"
for port in 8000 9105; do
  rig_background "$RIG_LAN" python3 -m http.server --bind "$RIG_LAN_IP" --directory "$web" $port
  rig_wait_tcp "$RIG_LAN" "$RIG_LAN_IP" $port
done

# public port:the client's own port
for pair in 8080:45180 9005:45105; do
  public=${pair%:*}
  rig_check "curl to public port $public" \
    rig_wan curl -sS --max-time 10 --local-port "${pair#*:}" -o "$RIG_DIR/got.bin" \
    "http://$RIG_ROUTER_WAN_IP:$public/page.bin"
  rig_check "page through $public changed" cmp -s "$web/page.bin" "$RIG_DIR/got.bin"
  rm -f "$RIG_DIR/got.bin"
done

# The session of the client's connection to 8080 (from its port 45180) names the public end.
answer=$(stage_command $ZV_QUERY_REDIRECT_DESTINATION 13 \
  "$(hex_addr "$RIG_WAN_IP")$(hex_port 45180)$(hex_zeros 6)$(printf '%02x' $tcp)")
rig_check "QueryRedirectDestination answered $answer" \
  [ "$(hex_answer_address "$answer"):$(hex_answer_port "$answer")" = "$RIG_ROUTER_WAN_IP:8080" ]

# A port of the range with no server behind it is refused by the LAN host, through the router.
rig_check_not "port 9006 reached a server" \
  rig_wan curl -sS --max-time 5 -o /dev/null "http://$RIG_ROUTER_WAN_IP:9006/" 2>/dev/null
echo "port forwarding through zvndis: passed"
