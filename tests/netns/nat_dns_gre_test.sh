#!/usr/bin/env bash
# DNS redirection and PPTP data through the NAT. The LAN host asks two made-up servers at once;
# both queries reach dnsmasq on the WAN host and each answer comes back from the server it was
# sent to. A PPTP outgoing-call request opens a GRE mapping: the host's GRE packet leaves with the
# public address and call id 50000, and the server's answer to that call id reaches the host
# with its own call id.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
for tool in tshark dnsmasq; do
  command -v "$tool" >/dev/null || rig_fail "$tool is missing (scripts/install-deps.sh --test)"
done
"$RIG_PYTHON" -c 'import scapy' 2>/dev/null || rig_fail "scapy is missing (scripts/install-deps.sh --test)"
rig_create
source "$here/nat.sh"

nat_set_provider rw0 "$RIG_ROUTER_WAN_IP"
nat_set_client rl0 "$RIG_WAN_IP"

nat_dns_server "$RIG_WAN" "$RIG_WAN_IP"
rig_check "DNS through the NAT" \
  rig_lan "$RIG_PYTHON" "$here/nat_dns.py" "$NAT_DNS_ANSWER" "$NAT_DNS_ASKED" 198.51.100.53

# PPTP: the control connection first, then GRE both ways.
rig_background "$RIG_WAN" "$RIG_PYTHON" "$here/nat_pptp.py" listen "$RIG_WAN_IP"
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 1723
rig_background "$RIG_LAN" "$RIG_PYTHON" "$here/nat_pptp.py" call "$RIG_WAN_IP" 0x1234 \
  >"$RIG_DIR/call.log"
rig_wait_for "the outgoing-call request" grep -q sent "$RIG_DIR/call.log"
nat_capture_start "$RIG_WAN" wan0 wan
nat_capture_start "$RIG_LAN" lan0 lan
rig_check "GRE from the LAN host" \
  rig_lan "$RIG_PYTHON" "$here/nat_pptp.py" gre "$RIG_LAN_IP" "$RIG_WAN_IP" 0x1234
rig_check_within "GRE on the WAN side" bash -c \
  "tshark -n -r '$RIG_DIR/wan.pcap' -Y 'gre' 2>/dev/null | grep -q ."
out=$(nat_fields wan 'gre && !icmp' ip.src gre.key.call_id)
echo "  GRE on the WAN side: $out"
rig_check "GRE left as $out" [ "$out" = "$RIG_ROUTER_WAN_IP 50000" ]
rig_check "GRE from the WAN host" \
  rig_wan "$RIG_PYTHON" "$here/nat_pptp.py" gre "$RIG_WAN_IP" "$RIG_ROUTER_WAN_IP" 50000
rig_check "marker ping" rig_lan ping -c 1 -W 2 -s 99 "$RIG_WAN_IP" >/dev/null
nat_capture_stop lan echo-reply 127
back=$(nat_fields lan "gre && !icmp && ip.src == $RIG_WAN_IP" ip.dst gre.key.call_id)
echo "  GRE on the LAN side: $back"
rig_check "GRE came back as $back" [ "$back" = "$RIG_LAN_IP 4660" ]
echo "DNS redirection and GRE through the NAT: passed"
