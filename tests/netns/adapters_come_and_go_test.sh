#!/usr/bin/env bash
# An interface the daemon is told to protect is bound when it appears and unbound when it goes:
# its TAP comes and goes with it, and so does its entry in the driver's adapter list. Traffic
# through the other adapters goes on.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
RIG_EXTRA_ADAPTERS=rx0 rig_create

listed() { rig_zvndisctl adapters | awk '{ print $2 }' | grep -qx rx0; }
rig_check_not "rx0 listed before it exists" listed
ip -n "$RIG_ROUTER" link add rx0 type veth peer name hx0 || rig_fail "veth rx0"
rig_check_within "rx0 to be listed" listed
rig_check "no TAP for rx0" rig_router cat /sys/class/net/zvrx0/address >/dev/null
rig_check "TAP address differs from rx0's" [ "$(rig_router cat /sys/class/net/zvrx0/address)" = \
  "$(rig_zvndisctl adapters | awk '$2 == "rx0" { print $6 }')" ]

ip -n "$RIG_ROUTER" link del rx0 || rig_fail "deleting rx0"
gone() { ! listed && ! rig_router test -e /sys/class/net/zvrx0; }
rig_check_within "rx0 and its TAP to go" gone
rig_check "ping after rx0 went" rig_lan ping -c 2 -i 0.2 -W 2 "$RIG_WAN_IP" >/dev/null
rig_check "the daemon did not report rx0 going" grep -q "rx0 went away" "$RIG_ZVNDIS_LOG"
echo "adapters come and go: passed"
