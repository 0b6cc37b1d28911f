#!/usr/bin/env bash
# A rig test to be killed (killed_cleanup_test.sh runs it): the rig with zvndis, a holder of its
# device, zvengine, a web server, dnsmasq and a point-to-point link's relays, all running. Once
# they are, it writes LIST (written whole, then renamed into place):
#   shell PID              this test's shell
#   reaper PID START       the rig's watcher
#   ns NAME...             the rig's namespaces
#   dir PATH               the run's folder
#   pid PID START NAME     each process the rig started, with its start time and command name
# and waits for its end, which only the kill brings. What it needs, the killing test checked.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
list=$1
rig_create
rig_hold_device
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind "$RIG_WAN_IP" 8080 2>/dev/null
rig_background "$RIG_WAN" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
  --no-hosts --bind-interfaces --listen-address="$RIG_WAN_IP" --port=53 --user=root --pid-file= \
  --log-facility=- 2>/dev/null
rig_tun_link
rig_start_engine
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080
{
  echo "shell $$"
  echo "reaper $RIG_REAPER_PID $(rig_proc_start "$RIG_REAPER_PID")"
  echo "ns $RIG_LAN $RIG_ROUTER $RIG_WAN"
  echo "dir $RIG_DIR"
  for pid in "$RIG_ZVNDIS_PID" "${RIG_BACKGROUND_PIDS[@]}"; do
    echo "pid $pid $(rig_proc_start "$pid") $(cat "/proc/$pid/comm")"
  done
} >"$list.new" && mv "$list.new" "$list"
wait "$RIG_ENGINE_PID"
rig_fail "the engine ended before the test was killed"
