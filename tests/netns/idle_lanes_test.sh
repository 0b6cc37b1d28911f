#!/usr/bin/env bash
# An idle zvndis sleeps: with nothing to move, none of its receive threads (one per CPU it may
# use, here two where there are two) takes CPU time, also after binding took the interfaces down
# and up, which leaves an error on every packet socket (ENETDOWN) that epoll reports until it is
# taken. A lane that never sent on an interface used to be woken for it without end.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
rig_require_tools taskset

# zvndis starts on two of the CPUs this test may use (one when there is one): a lane each.
cpus=$("$RIG_PYTHON" -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')
taskset -pc "$cpus" $BASHPID >/dev/null || rig_fail "taskset $cpus"
rig_create
lanes=$(ls "/proc/$RIG_ZVNDIS_PID/task" | wc -l)

ticks() { awk '{ print $14 + $15 }' "/proc/$RIG_ZVNDIS_PID/stat"; }
# Clock ticks (1/100 s) of CPU time in 2 s without traffic; a thread that spins takes ~200.
idle() {
  local first
  first=$(ticks)
  sleep 2
  echo $(($(ticks) - first))
}
used=$(idle)
rig_check "idle after binding, zvndis took $used ticks of CPU time in 2 s (CPUs $cpus, $lanes threads)" \
  [ "$used" -le 20 ]

# And after traffic, which each lane may or may not have carried.
rig_check "ping LAN -> WAN" rig_lan ping -c 3 -i 0.2 -W 2 "$RIG_WAN_IP" >/dev/null
used=$(idle)
rig_check "idle after traffic, zvndis took $used ticks of CPU time in 2 s" [ "$used" -le 20 ]
echo "idle_lanes: zvndis on CPUs $cpus took no CPU time while idle"
