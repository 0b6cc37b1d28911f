#!/usr/bin/env bash
# Throughput through zvndis beside plain kernel forwarding, in the same network namespaces
# (tests/netns/rig.sh): iperf3 TCP streams from the LAN host to the WAN host across the
# router namespace, where either zvndis moves every frame between the router's veths and its
# TAPs, or the kernel forwards between the veths itself. Offloads are off in both set-ups, so
# both move the same 1514-byte frames.
#
#   bench/driver/run.sh BUILD_FOLDER [ROUNDS] [SECONDS] [STREAMS]
#
# STREAMS (default 1): parallel TCP streams of the one iperf3 client.
# ZV_BENCH_BEFORE=OTHER_BUILD_FOLDER adds rounds of that build's zvndis ("before"), interleaved
# with the others, so a change is measured against what it changed under the same load.
# ZV_BENCH_BARE="MODE..." (frames, joined, ring, xdp, xdp-generic; several by spaces or commas)
# adds rounds ("bare:MODE") of bare_forwarder (built beside zvndis under bench/driver): the
# frames moved between the router's veths' receive rings and sendmmsg with no TAP, no host stack
# and no NAT between them, each frame sent as it came ("frames"), a flow's consecutive frames
# sent joined for the kernel to cut ("joined", as zvndis sends), or each frame copied into a
# transmit ring the kernel sends from ("ring"): the bound of this way of moving frames on the
# same cores; or taken in and sent through AF_XDP sockets in copy mode ("xdp": the XDP program in
# the veths' native mode, their NAPI threaded and pinned to the router's cores, its threads' time
# counted with the forwarder's; "xdp-generic": the program in generic mode, where receive
# steering puts each frame). The hosts reach the router through static neighbour entries to an
# address no interface has, so the router's stack drops what it gets as another host's frames,
# as with zvndis. ZV_BENCH_DRIVER=0 leaves out zvndis's rounds (the bare forwarder against plain
# forwarding only).
# ZV_BENCH_PROFILE=FILE records a perf profile (call graphs) of zvndis during its first round.
# ZV_BENCH_COUNT=FILE counts, during the first round of zvndis, its system calls (perf stat),
# its context switches and the packets its interfaces and TAPs took in and sent, so the calls per
# frame can be read off FILE. ZV_BENCH_PROFILED=bare (or bare:MODE) profiles and counts the bare
# forwarder's first round instead.
#
# Pinned apart: iperf3 client, iperf3 server and the router each on a core of their own (core 0
# left to the system; ZV_BENCH_CORES="CLIENT SERVER ROUTER" picks others, default "1 2 3"). ROUTER
# may name several cores ("4,5"): zvndis then starts on them and,
# in both set-ups, the router's veths take in their frames spread over them by flow. Each
# veth end takes in its frames on its side's core (receive steering, rig_receive_on): the hosts'
# on theirs, the router's two on the router's core, where zvndis runs, or where the kernel
# forwards in the plain set-up. Without it a veth hands each frame to the backlog of the CPU that
# sent it, and a sender's TCP, transmitting from its program's CPU and from the one where its
# acknowledgements arrive, has its segments reordered between the two backlogs (spurious fast
# retransmissions answered by D-SACKs, in both set-ups). Rounds interleave the two set-ups
# (A B B A A B ...); each figure is the median with its range, the load average beside it. CPU:
# zvndis's own time and the router core's soft-interrupt time (its veths' receive; in the plain
# set-up the forwarding itself), over the rate as cores per Gbit/s; beside it how busy the router's
# cores were in all (anything but idle, whoever ran there). Needs root; skipped otherwise.
set -uo pipefail
build=${1:?build folder}
rounds=${2:-3}
seconds=${3:-5}
streams=${4:-1}
root=$(cd "$(dirname "$0")/../.." && pwd)
export ZVNDIS=$build/driver/zvndis ZVNDISCTL=$build/driver/zvndisctl
before=${ZV_BENCH_BEFORE:-}
bareList=${ZV_BENCH_BARE:-}
read -ra bareModes <<<"${bareList//,/ }"
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/driver: skipped, needs root for network namespaces"
  exit 0
fi
for tool in iperf3 taskset; do
  command -v $tool >/dev/null || { echo "bench/driver: skipped, $tool missing (install-deps --bench)"; exit 0; }
done
[ "$(nproc --all)" -ge 4 ] || { echo "bench/driver: skipped, needs 4 cores to pin apart"; exit 0; }
[ -x "$ZVNDIS" ] || { echo "bench/driver: no $ZVNDIS"; exit 1; }
[ -z "$before" ] || [ -x "$before/driver/zvndis" ] || { echo "bench/driver: no $before/driver/zvndis"; exit 1; }
bareForwarder=$build/bench/driver/bare_forwarder
[ ${#bareModes[@]} -eq 0 ] || [ -x "$bareForwarder" ] || { echo "bench/driver: no $bareForwarder"; exit 1; }
read -r clientCore serverCore zvndisCore <<<"${ZV_BENCH_CORES:-1 2 3}"
results=$(mktemp)
trap 'rm -f "$results"' EXIT

# round MODE: one rig, one measured run; appends "MODE bits/s retransmits zvndis-cpu-ticks
# load-average router-core-softirq-ticks router-core-busy-ticks router-core-ticks" to results.
round() (
  source "$root/tests/netns/rig.sh"
  [ "$1" = before ] && ZVNDIS=$before/driver/zvndis
  # zvndis starts on the router's cores, so it counts them for its receive threads.
  local mask
  mask=$(taskset -p $BASHPID | awk '{ print $NF }')
  taskset -pc "$zvndisCore" $BASHPID >/dev/null
  # The router's veths take in their frames spread over its cores from the start, as an
  # administrator sets receive steering before the daemon binds the interfaces.
  local core routerMask=0
  for core in ${zvndisCore//,/ }; do routerMask=$((routerMask | 1 << core)); done
  RIG_ROUTER_RPS=$(printf %x $routerMask)
  if [ "$1" = plain ] || [ "${1%%:*}" = bare ]; then rig_create --plain; else rig_create; fi
  taskset -p "$mask" $BASHPID >/dev/null
  local counted=$RIG_ZVNDIS_PID counting=$RIG_ZVNDIS_PID
  if [ "${1%%:*}" = bare ]; then
    local bareMode=${1#bare:}
    local lanMac wanMac
    lanMac=$(rig_lan cat /sys/class/net/lan0/address)
    wanMac=$(rig_wan cat /sys/class/net/wan0/address)
    rig_lan ip neigh replace "$RIG_ROUTER_LAN_IP" lladdr 02:7a:76:00:00:01 dev lan0 nud permanent
    rig_wan ip neigh replace "$RIG_ROUTER_WAN_IP" lladdr 02:7a:76:00:00:02 dev wan0 nud permanent
    rig_background "$RIG_ROUTER" taskset -c "$zvndisCore" "$bareForwarder" rl0 rw0 "$lanMac" \
      "$wanMac" $([ "$bareMode" = frames ] || echo "--$bareMode") >"$RIG_DIR/bare.out"
    counted=$RIG_LAST_PID counting=$RIG_LAST_PID
    rig_wait_for "the bare forwarder" rig_lan ping -c1 -W1 "$RIG_WAN_IP"
    # AF_XDP: the veths' NAPI threads work for the forwarder on its cores; counted with it.
    counting="$counting $(sed -n 's/^napi threads://p' "$RIG_DIR/bare.out")"
  fi
  rig_receive_on "$RIG_LAN" lan0 "$clientCore"
  rig_receive_on "$RIG_WAN" wan0 "$serverCore"
  rig_background "$RIG_WAN" taskset -c "$serverCore" iperf3 -s -B "$RIG_WAN_IP" -1 >/dev/null
  rig_wait_listening "$RIG_WAN" 5201
  cpu() {
    local pid sum=0
    for pid in $counting; do sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done
    echo $sum
  }
  # Soft-interrupt time of the router's core: its veths' receive, and the forwarding itself in
  # the plain set-up (no process of its own to count it against).
  softirq() { awk -v cores=",$zvndisCore," 'index(cores, "," substr($1, 4) ",") && $1 != "cpu" { sum += $8 } END { print sum }' /proc/stat; }
  # The router's cores' ticks: everything but idle and waiting, then all of them.
  busy() { awk -v cores=",$zvndisCore," 'index(cores, "," substr($1, 4) ",") && $1 != "cpu" { busy += $2 + $3 + $4 + $7 + $8 + $9; all += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 } END { print busy, all }' /proc/stat; }
  local before after softBefore softAfter busyBefore allBefore busyAfter allAfter profiler=""
  local profiled=${ZV_BENCH_PROFILED:-driver}
  [ "${1%%:*}" = "$profiled" ] && profiled=$1
  if [ "$1" = "$profiled" ] && [ -n "${ZV_BENCH_PROFILE:-}" ] && [ ! -e "$ZV_BENCH_PROFILE" ]; then
    perf record -q -g -o "$ZV_BENCH_PROFILE" -p "$counted" -- sleep $((seconds - 1)) \
      >/dev/null 2>&1 &
    profiler=$!
  fi
  local counter=""
  if [ "$1" = "$profiled" ] && [ -n "${ZV_BENCH_COUNT:-}" ] && [ ! -e "$ZV_BENCH_COUNT" ]; then
    (
      frames() { rig_router cat /proc/net/dev | awk '$1 ~ /^(zv)?r[lw]0:/ { printf " %s in %s out %s;", $1, $3, $11 }'; }
      first=$(frames)
      perf stat -x, -o "$ZV_BENCH_COUNT.perf" -p "$counted" \
        -e 'syscalls:sys_enter_read,syscalls:sys_enter_write,syscalls:sys_enter_writev' \
        -e 'syscalls:sys_enter_sendmmsg,syscalls:sys_enter_sendto,syscalls:sys_enter_recvfrom' \
        -e 'syscalls:sys_enter_epoll_wait,syscalls:sys_enter_futex,raw_syscalls:sys_enter' \
        -e 'context-switches,cpu-migrations' -- sleep $((seconds - 1)) >/dev/null 2>&1
      last=$(frames)
      { echo "frames (packets) of the router's interfaces while counted:"
        echo " from$first"
        echo " to  $last"
        cat "$ZV_BENCH_COUNT.perf"; } >"$ZV_BENCH_COUNT"
      rm -f "$ZV_BENCH_COUNT.perf"
    ) &
    counter=$!
  fi
  before=$(cpu)
  softBefore=$(softirq)
  read -r busyBefore allBefore <<<"$(busy)"
  # The measured run is the round's check (the rig fails a run that made none).
  rig_check "iperf3" rig_lan taskset -c "$clientCore" iperf3 -c "$RIG_WAN_IP" -t "$seconds" \
    -P "$streams" -J >"$RIG_DIR/iperf.json"
  after=$(cpu)
  softAfter=$(softirq)
  read -r busyAfter allAfter <<<"$(busy)"
  [ -z "$profiler" ] || wait "$profiler"
  [ -z "$counter" ] || wait "$counter"
  figures=$("$RIG_PYTHON" -c 'import json, sys
end = json.load(open(sys.argv[1]))["end"]
print(end["sum_received"]["bits_per_second"], end["sum_sent"].get("retransmits", 0))' "$RIG_DIR/iperf.json")
  echo "$1 $figures $((after - before)) $(cut -d' ' -f1 /proc/loadavg) $((softAfter - softBefore)) $((busyAfter - busyBefore)) $((allAfter - allBefore))" >>"$results"
)

modes=()
[ "${ZV_BENCH_DRIVER:-1}" = 0 ] || modes+=(driver)
[ -n "$before" ] && modes+=(before)
for mode in "${bareModes[@]}"; do modes+=("bare:$mode"); done
modes+=(plain)
order=()
for ((i = 0; i < rounds; i++)); do
  # Each mode leads every so often: A B C, C B A, A B C ...
  if ((i % 2 == 0)); then order+=("${modes[@]}"); else
    for ((m = ${#modes[@]} - 1; m >= 0; m--)); do order+=("${modes[m]}"); done
  fi
done
for mode in "${order[@]}"; do
  round "$mode" 2>/dev/null || { echo "bench/driver: a $mode round failed"; exit 1; }
done

python3 - "$results" "$seconds" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
ticks = 100.0  # clock ticks per second of /proc/PID/stat
def figure(values, unit, scale):
    v = sorted(x / scale for x in values)
    return f"{statistics.median(v):.2f} {unit} ({v[0]:.2f}-{v[-1]:.2f})"
modes = list(dict.fromkeys(r[0] for r in rows))
modes.sort(key=lambda m: m == "plain")
for mode in modes:
    got = [r for r in rows if r[0] == mode]
    line = f"{mode:11s} {figure([float(r[1]) for r in got], 'Gbit/s', 1e9)}"
    line += f", retransmissions {sum(int(r[2]) for r in got)}"
    line += f", load average {figure([float(r[4]) for r in got], '', 1).replace(' (', '(')}"
    cpu = [float(r[3]) / ticks / float(sys.argv[2]) * 100 for r in got]
    soft = [float(r[5]) / ticks / float(sys.argv[2]) * 100 for r in got]
    if mode != "plain":
        line += f", {'forwarder' if mode.startswith('bare') else 'zvndis'} CPU {statistics.median(cpu):.0f}% of a core ({min(cpu):.0f}-{max(cpu):.0f})"
    line += f", router core soft-interrupts {statistics.median(soft):.0f}% ({min(soft):.0f}-{max(soft):.0f})"
    busy = [float(r[6]) / float(r[7]) * 100 for r in got]
    line += f", busy {statistics.median(busy):.0f}% ({min(busy):.0f}-{max(busy):.0f})"
    # Cores per Gbit/s moved (zvndis and the router core's soft interrupts), round by round. A
    # kernel that accounts CPU time by ticks (no IRQ_TIME_ACCOUNTING) counts a soft interrupt run
    # in zvndis's context in both, so the sum overstates zvndis's (and the bare forwarder's)
    # share; plain forwarding, with no process, is counted once.
    per = sorted((c + s) / 100 / (float(r[1]) / 1e9) for c, s, r in zip(cpu, soft, got))
    line += f", {statistics.median(per):.2f} cores per Gbit/s ({per[0]:.2f}-{per[-1]:.2f})"
    print(line)
rate = {m: statistics.median(float(r[1]) for r in rows if r[0] == m) for m in modes}
for mode in modes[:-1]:
    print(f"ratio {'' if mode == 'driver' else mode + ' '}{rate[mode] / rate['plain']:.2f} (medians)")
PY
