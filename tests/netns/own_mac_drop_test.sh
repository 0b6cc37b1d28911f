#!/usr/bin/env bash
# Frames that arrive carrying the adapter's own address as their source: with queue mode 0 they
# reach the router's stack; with the loopback filter (0x40) zvndis drops them. Counted by the
# router's ICMP echo counter, with an ordinary echo request sent after them as the marker that
# everything before it was handled.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
rig_create
rig_hold_device

router_mac=$(rig_router cat /sys/class/net/zvrl0/address)
lan_mac=$(rig_lan cat /sys/class/net/lan0/address)
# The router stack's count of ICMP echo requests taken in.
in_echos() {
  ip netns exec "$RIG_ROUTER" awk '$1 == "Icmp:" && !n { for (i = 2; i <= NF; i++) if ($i == "InEchos") n = i; next }
    $1 == "Icmp:" && n { print $n }' /proc/net/snmp
}
rig_check "no InEchos counter in /proc/net/snmp" [ -n "$(in_echos)" ]

# send_and_count MODE FORGED: sends FORGED own-source frames and one marker; prints how many
# echo requests the router's stack took in.
send_and_count() {
  rig_set_adapter_mode rl0 "$1"
  local before target
  before=$(in_echos)
  rig_lan "$RIG_PYTHON" "$here/send_frames.py" lan0 "$router_mac" "$router_mac" "$RIG_LAN_IP" \
    "$RIG_ROUTER_LAN_IP" "$2" 4242 || rig_fail "sending forged frames"
  rig_lan "$RIG_PYTHON" "$here/send_frames.py" lan0 "$lan_mac" "$router_mac" "$RIG_LAN_IP" \
    "$RIG_ROUTER_LAN_IP" 1 4343 || rig_fail "sending the marker"
  target=$((before + 1))
  marker_counted() { [ "$(in_echos)" -ge "$target" ]; }
  rig_wait_for "the marker echo" marker_counted
  echo $(($(in_echos) - before))
}

got=$(send_and_count 0 5)
rig_check "mode 0: $got echo requests reached the stack, expected 5 + marker" [ "$got" = 6 ]
got=$(send_and_count 0x40 5)
rig_check "mode 0x40: $got echo requests reached the stack, expected the marker only" [ "$got" = 1 ]
# Traffic from the LAN host's own address is not affected.
rig_check "ping with the filter on" rig_lan ping -c 2 -i 0.2 -W 2 "$RIG_WAN_IP" >/dev/null
echo "own-address drop mode: passed"
