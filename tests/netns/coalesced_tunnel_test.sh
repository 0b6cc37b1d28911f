#!/usr/bin/env bash
# The router's interfaces coalesce what they receive (GRO), and zvndis cuts each TCP segment so
# made into the frames it stood for. A segment it cannot cut (here: TCP inside IPIP, which the
# kernel joins as well) turns coalescing off on that interface, logged: that segment is lost
# once, and every later frame passes as sent. The LAN host sends bursts of IPIP-encapsulated
# TCP segments to the WAN host; all but at most the first burst arrive with payload and
# checksums intact, and none arrives changed.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
rig_create
here=$(cd "$(dirname "$0")" && pwd)
bursts=10 size=30

rig_background "$RIG_WAN" "$RIG_PYTHON" "$here/ipip_segments.py" receive "$RIG_LAN_IP" "$RIG_WAN_IP" \
  >"$RIG_DIR/receiver.out"
receiver=$RIG_LAST_PID
rig_wait_for "the receiver" bash -c "ip netns exec '$RIG_WAN' cat /proc/net/raw | grep -q ':0004 '"
rig_lan "$RIG_PYTHON" "$here/ipip_segments.py" send "$RIG_LAN_IP" "$RIG_WAN_IP" "$bursts" "$size" ||
  rig_fail "sending"
wait "$receiver" 2>/dev/null
read -r good bad <"$RIG_DIR/receiver.out" 2>/dev/null || true
echo "  intact $good, changed $bad of $((bursts * size + 1))"
[ "${bad:-1}" = 0 ] || rig_fail "segments arrived changed"
[ "${good:-0}" -ge $(((bursts - 1) * size + 1)) ] || rig_fail "more than one burst lost"
if [ "$good" -lt $((bursts * size + 1)) ]; then
  grep -q "rl0: receive coalescing off" "$RIG_ZVNDIS_LOG" || rig_fail "segments lost, coalescing left on"
  [[ $(rig_router ethtool -k rl0) == *"generic-receive-offload: off"* ]] || rig_fail "rl0 still coalescing"
fi
echo "coalesced tunnel segments: passed"
