#!/usr/bin/env bash
# zvndis hands on each TCP flow's frames in the order they came: two downloads at once from the
# WAN host, captured where their data enters the router (rw0) and where it leaves (rl0), show
# each flow's data as the same byte ranges in the same order on both sides (what the WAN host
# sent reordered or twice stays so, and nothing more). Through zvndis the frames are read in
# batches, cut from and joined into large segments on the TAPs and sent in batches.
#
# --steered: zvndis on two of the CPUs the test may use (a lane each) and the router's veths
# taking in their frames spread over those two by flow (receive steering, set before zvndis
# binds them), so each frame goes to the lane beside the CPU that took it in. Without it, the
# veths take in on the first of the CPUs the test may use.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
rig_require_tools curl dumpcap taskset
if [ "${1-}" = --steered ]; then
  read -r cpus RIG_ROUTER_RPS < <("$RIG_PYTHON" -c 'import os
cpus = sorted(os.sched_getaffinity(0))[:2]
print(",".join(map(str, cpus)), "%x" % sum(1 << c for c in cpus))')
  taskset -pc "$cpus" $BASHPID >/dev/null || rig_fail "taskset $cpus"
else
  # The router's veths take in on one CPU, as a network card's receive steering keeps a flow on
  # one. Unsteered, the WAN host's stack hands a flow's segments to its veth from more than one
  # CPU (its writes on one, the sends its ACKs clock on another): two segments handed over at
  # once then reach the capture on rw0 and the daemon's ring in orders of their own, so the
  # capture would be no reference for the order the daemon was given.
  RIG_ROUTER_RPS=$("$RIG_PYTHON" -c 'import os; print("%x" % (1 << min(os.sched_getaffinity(0))))')
fi
rig_create
web=$RIG_DIR/web
mkdir -p "$web"
head -c 12000000 /dev/urandom >"$web/a.bin"
cp "$web/a.bin" "$web/b.bin"
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind "$RIG_WAN_IP" --directory "$web" 8080
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080
capture() {
  rig_background "$RIG_ROUTER" dumpcap -B 64 -s 96 -i "$1" -f "tcp port 8080 or icmp" \
    -w "$RIG_DIR/$1.pcapng" 2>"$RIG_DIR/$1.log"
  eval "pid_$1=$RIG_LAST_PID"
  rig_wait_for "dumpcap on $1" grep -q "Capturing on" "$RIG_DIR/$1.log"
}
capture rw0
capture rl0
# "Capturing on" comes before the capture really runs: a first marker, sent until both captures
# have it, says they do.
marker_seen() { [ "$("$RIG_PYTHON" "$here/pcapng_frames.py" "$RIG_DIR/$1.pcapng" echo-reply "$2")" = 1 ]; }
both_running() {
  rig_lan ping -c 1 -W 1 -s 77 "$RIG_WAN_IP" >/dev/null && marker_seen rw0 105 && marker_seen rl0 105
}
rig_wait_for "both captures to run" both_running
downloads=()
for f in a b; do
  rig_lan curl -sS --max-time 30 --limit-rate 20M -o "$RIG_DIR/$f.got" "http://$RIG_WAN_IP:8080/$f.bin" &
  downloads+=($!)
done
for pid in "${downloads[@]}"; do rig_check "download" wait "$pid"; done
rig_check "downloads differ" cmp -s "$web/a.bin" "$RIG_DIR/a.got"
rig_check "downloads differ" cmp -s "$web/b.bin" "$RIG_DIR/b.got"
# The last frames: once the marker's reply is in both captures, everything before it is too.
rig_check "marker ping" rig_lan ping -c 1 -W 2 -p 7a76 -s 99 "$RIG_WAN_IP" >/dev/null
rig_check_within "the marker on rw0" marker_seen rw0 127
rig_check_within "the marker on rl0" marker_seen rl0 127
for dev in rw0 rl0; do
  pid=pid_$dev
  kill -INT "${!pid}"
  wait "${!pid}"
  rig_check "the capture on $dev lost frames: $(grep dropped "$RIG_DIR/$dev.log")" \
    grep -q "dropped on interface '$dev': [0-9]*/0 " "$RIG_DIR/$dev.log"
  "$RIG_PYTHON" "$here/pcapng_frames.py" "$RIG_DIR/$dev.pcapng" order 0 >"$RIG_DIR/$dev.order"
done
flows=$(cut -d' ' -f1 "$RIG_DIR/rw0.order" | sort -u | wc -l)
rig_check "only $flows flows with data on rw0" [ "$flows" -ge 2 ]
rig_check --else 'diff "$RIG_DIR/rw0.order" "$RIG_DIR/rl0.order" | head -8 >&2' \
  "a flow's data left in another order than it came" \
  diff -q "$RIG_DIR/rw0.order" "$RIG_DIR/rl0.order" >/dev/null
echo "each flow's frames leave zvndis in the order they came ($(wc -l <"$RIG_DIR/rw0.order") ranges): passed"
