# The network-namespace rig: a LAN host, a router and a WAN host, each in a namespace of its own,
# joined by veth pairs, with zvndis protecting the router's two interfaces. Source this file from
# a bash test; see README.md beside it.
#
#   LAN ns                 router ns                                   WAN ns
#   lan0 192.0.2.2 ---- rl0 [zvndis] zvrl0 192.0.2.1
#                           rw0 [zvndis] zvrw0 198.51.100.1 ---------- wan0 198.51.100.2
#   (RIG_SECOND_WAN=1:      rv0 [zvndis] zvrv0 203.0.113.1 ----------- wan0 203.0.113.2 in WAN2 ns)
#
# Every address comes from the documentation ranges and no namespace has a route anywhere else,
# so nothing leaves the rig. The host's own interfaces are never touched: every link is made
# inside the namespaces. Names carry a per-run id, so parallel runs do not meet.
#
# A test that sources it needs root; without root, as for any failure to build the rig, it fails
# (exit 1), never skips.

# Set by rig_create (RIG_DIR and RIG_REAPER_PID by rig_start_run).
RIG_ID=""
RIG_LAN="" RIG_ROUTER="" RIG_WAN="" RIG_WAN2=""
RIG_DIR=""
RIG_SOCKET=""
RIG_ZVNDIS_PID=""
RIG_ZVNDIS_LOG=""
RIG_BACKGROUND_PIDS=()
RIG_REAPER_PID=""

RIG_LAN_IP=192.0.2.2
RIG_ROUTER_LAN_IP=192.0.2.1
RIG_WAN_IP=198.51.100.2
RIG_ROUTER_WAN_IP=198.51.100.1
RIG_WAN2_IP=203.0.113.2
RIG_ROUTER_WAN2_IP=203.0.113.1

# Debian's python3 (scripts/install-deps.sh --test) starts fastest; any other one serves too.
RIG_PYTHON=${RIG_PYTHON:-$(command -v /usr/bin/python3 || command -v python3)}

# Upper bound of every wait of the rig, in tenths of a second of elapsed time. Waits are bounded
# by the clock, never by a count of tries: on a loaded machine one try (a namespace entered, a
# socket listed) can itself take seconds. The bound only matters when something is broken.
RIG_WAIT_TENTHS=${RIG_WAIT_TENTHS:-300}

# The test's own shell, and its standard error as it was at the start: the rig's messages reach
# it even from a check whose command had its standard error sent elsewhere.
RIG_SHELL_PID=$$
exec {RIG_STDERR}>&2

rig_log() { echo "rig: $*" >&"$RIG_STDERR"; }
# rig_fail MESSAGE: fails the run. Called in a subshell ($(...), a pipeline), it ends the test's
# shell too, which would otherwise go on as if nothing had failed.
rig_fail() {
  rig_log "FAILED: $*"
  [ "$BASHPID" != "$RIG_SHELL_PID" ] && kill -TERM "$RIG_SHELL_PID" 2>/dev/null
  exit 1
}

# Checks. Every assertion of a test goes through one of these. Each check that holds is counted
# (a line in "$RIG_DIR/checks", so one made in a subshell counts too), and a test that ends
# without one fails at clean-up: a test whose body went missing cannot pass. DESCRIPTION is what
# the failure message says; with --else, CODE runs first (eval) to show what was found.
#
# rig_check [--else CODE] DESCRIPTION CMD...: CMD must succeed.
# rig_check_not [--else CODE] DESCRIPTION CMD...: CMD must fail.
# rig_check_within DESCRIPTION CMD...: CMD must succeed within RIG_WAIT_TENTHS tenths of a second
#   (run as rig_wait_for runs it).
# rig_check_output VAR DESCRIPTION CMD...: CMD must succeed; its output goes into VAR.
rig_check() { rig_checked 0 "$@"; }
rig_check_not() { rig_checked 1 "$@"; }
# Their locals carry the rig's prefix: CMD and CODE run inside them and see the test's own
# variables only where no local of the same name hides one.
rig_check_within() {
  rig_wait_for "$@"
  rig_count_check
}
rig_checked() {
  local rigWant=$1 rigElse=""
  shift
  [ "$1" = --else ] && { rigElse=$2; shift 2; }
  local rigWhat=$1 rigGot=0
  shift
  "$@" || rigGot=1
  if [ "$rigGot" != "$rigWant" ]; then
    [ -n "$rigElse" ] && eval "$rigElse"
    rig_fail "$rigWhat"
  fi
  rig_count_check
}
rig_check_output() {
  local rigOutputVar=$1 rigOutputWhat=$2 rigOutput
  shift 2
  rigOutput=$("$@") || rig_fail "$rigOutputWhat"
  printf -v "$rigOutputVar" '%s' "$rigOutput"
  rig_count_check
}
rig_count_check() {
  [ -n "$RIG_DIR" ] || rig_fail "a check before the run's folder was made (rig_create)"
  echo >>"$RIG_DIR/checks"
}
# rig_matches TEXT PATTERN: TEXT matches the shell pattern (e.g. "*inet 192.0.2.1/24*").
rig_matches() {
  # shellcheck disable=SC2053
  [[ $1 == $2 ]]
}

# Fails the run unless running as root: creating namespaces needs CAP_NET_ADMIN.
rig_require_root() {
  [ "$(id -u)" -eq 0 ] || rig_fail "the network-namespace tests need root (CAP_NET_ADMIN); run them as root"
  rig_require_tools ip ethtool ping "$RIG_PYTHON"
}

# rig_require_tools TOOL...: fails the run (as root a missing tool is an error, not a skip).
rig_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || rig_fail "${tool:-python3} is missing (scripts/install-deps.sh --test)"
  done
}

# rig_lan|rig_router|rig_wan|rig_wan2 CMD...: runs CMD inside that namespace.
rig_lan() { ip netns exec "$RIG_LAN" "$@"; }
rig_router() { ip netns exec "$RIG_ROUTER" "$@"; }
rig_wan() { ip netns exec "$RIG_WAN" "$@"; }
rig_wan2() { ip netns exec "$RIG_WAN2" "$@"; }

# rig_background NS CMD...: starts CMD in namespace NS in the background; it is ended at clean-up.
# Sets RIG_LAST_PID.
rig_background() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@" &
  RIG_LAST_PID=$!
  RIG_BACKGROUND_PIDS+=("$RIG_LAST_PID")
  rig_record_pid "$RIG_LAST_PID"
}

# rig_record_pid PID: lists a process the rig started (by id and start time) in "$RIG_DIR/pids"
# for the watcher, which ends it when the test was killed outright.
rig_record_pid() { echo "$1 $(rig_proc_start "$1")" >>"$RIG_DIR/pids"; }

# rig_proc_start PID: the process's start time (clock ticks since boot), which tells it from a
# later process under the same id; nothing once it has ended (a zombie has ended).
rig_proc_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The fields after the command name, which may itself hold blanks: state first, start time 20th.
  stat=${stat##*) }
  set -- $stat
  [ "$1" != Z ] && echo "${20}"
}

# rig_clock: the time since boot in tenths of a second, into RIG_CLOCK (read without a fork; it
# never jumps as the wall clock may).
rig_clock() {
  local up rest
  read -r up rest </proc/uptime
  RIG_CLOCK=$((10#${up%.*} * 10 + 10#${up#*.} / 10))
}

# rig_poll TENTHS CMD...: runs CMD (quietly) until it succeeds or TENTHS tenths of a second have
# passed; fails (1) in the latter case only.
rig_poll() {
  local rigPollEnd
  rig_clock
  rigPollEnd=$((RIG_CLOCK + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    rig_clock
    [ "$RIG_CLOCK" -lt "$rigPollEnd" ] || return 1
    sleep 0.1
  done
}

# rig_wait_for DESCRIPTION CMD...: runs CMD until it succeeds, at most RIG_WAIT_TENTHS tenths of a
# second; fails the run when it never does.
rig_wait_for() {
  local rigWaitWhat=$1
  shift
  rig_poll "$RIG_WAIT_TENTHS" "$@" ||
    rig_fail "timed out after $((RIG_WAIT_TENTHS / 10)) s waiting for $rigWaitWhat"
}

# rig_ended PID: no such process any more.
rig_ended() { ! kill -0 "$1" 2>/dev/null; }

# rig_wait_tcp NS ADDRESS PORT: waits until something listens there.
rig_wait_tcp() {
  rig_wait_for "$2:$3 to listen in $1" ip netns exec "$1" \
    bash -c "exec 3<>/dev/tcp/$2/$3"
}

# rig_wait_listening NS PORT: waits until a TCP socket listens on PORT in NS, without
# connecting to it (for servers that take the first connection as their one client).
rig_wait_listening() {
  rig_wait_for "port $2 to listen in $1" bash -c \
    "ip netns exec '$1' ss -Hltn 'sport = :$2' | grep -q ."
}

# rig_checksum_statuses CAPTURE [FILTER]: for each frame of CAPTURE (those FILTER shows), the
# status tshark gives its IP, TCP, UDP and ICMP checksums ("ip|tcp|udp|icmp", each 1 right, 0
# wrong, empty where the frame has none, several comma-separated for a quoted header). A TCP
# checksum of 0xffff where the sum is zero is right (one's complement has two zeros, a receiver
# takes either, and Linux writes 0xffff where it finishes a checksum in software, about one frame
# in 65,536), though tshark calls it bad: it is given as 1.
rig_checksum_statuses() {
  tshark -n -r "$1" ${2:+-Y "$2"} -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE \
    -o udp.check_checksum:TRUE -T fields -E separator='|' -e ip.checksum.status \
    -e tcp.checksum.status -e udp.checksum.status -e icmp.checksum.status -e tcp.checksum.ffff \
    2>/dev/null | awk -F'|' -v OFS='|' '{ if ($5 != "") $2 = 1; print $1, $2, $3, $4 }'
}

# rig_wait_capturing NS IFACE...: waits until a capture (dumpcap, also behind tshark) holds a
# packet socket on every IFACE in NS. Its "Capturing on" line comes before it opens them, and a
# frame that passes an interface before then is missing from that interface's capture only.
rig_wait_capturing() {
  local ns=$1 dev
  shift
  for dev in "$@"; do
    rig_wait_for "a capture on $dev in $ns" bash -c \
      "ip netns exec '$ns' ss -0 -n -p | grep '\"dumpcap\"' | grep -q '\*:$dev '"
  done
}

# Ends what the rig started (by process id, and the processes left inside its namespaces), then
# removes the namespaces (their veths and TAPs go with them) and the run's folder. Safe to call
# more than once; installed as the EXIT trap by rig_create.
rig_cleanup() {
  local status=$? pid ns
  # A test that made no check proves nothing, however it ended.
  if [ "$status" = 0 ] && [ -n "$RIG_DIR" ]; then
    local checks=0
    [ -f "$RIG_DIR/checks" ] && checks=$(wc -l <"$RIG_DIR/checks")
    if [ "$checks" = 0 ]; then
      rig_log "FAILED: the test ended without making a check (rig_check, rig_check_not, rig_check_within)"
      status=1
    else
      rig_log "$checks checks held"
    fi
  fi
  for pid in "${RIG_BACKGROUND_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  # Bounded: a program that does not end on SIGTERM (a capture waiting for its dumpcap) is
  # killed, so clean-up never outlasts the test.
  for pid in "${RIG_BACKGROUND_PIDS[@]}"; do rig_end_within 50 "$pid"; done
  RIG_BACKGROUND_PIDS=()
  # The daemon stops on SIGTERM, giving the interfaces back; anything but a clean exit within
  # 30 s (or a sanitizer report) fails the run.
  if [ -n "$RIG_ZVNDIS_PID" ]; then
    kill -TERM "$RIG_ZVNDIS_PID" 2>/dev/null
    rig_end_within 300 "$RIG_ZVNDIS_PID"
    local zvndisStatus=$?
    RIG_ZVNDIS_PID=""
    if [ "$zvndisStatus" != 0 ] || grep -qE 'Sanitizer|runtime error' "$RIG_ZVNDIS_LOG" 2>/dev/null; then
      cat "$RIG_ZVNDIS_LOG" >&2
      rig_log "FAILED: zvndis ended with status $zvndisStatus"
      status=1
    fi
  fi
  for ns in $RIG_LAN $RIG_ROUTER $RIG_WAN $RIG_WAN2; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  RIG_LAN="" RIG_ROUTER="" RIG_WAN="" RIG_WAN2=""
  [ -n "$RIG_DIR" ] && rm -rf "$RIG_DIR"
  RIG_DIR=""
  return "$status"
}

# rig_end_within TENTHS PID: waits for the background process PID (already signalled) to end,
# at most TENTHS tenths of a second, then kills it; returns its exit status (137 when killed).
rig_end_within() {
  local tenths=$1 pid=$2
  rig_poll "$tenths" rig_ended "$pid"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# A watcher outside the test's process tree ends what the test left running and removes the
# namespaces and the run's folder once the test's shell is gone, even when it was killed outright
# (as CTest does on a time-out) and its EXIT trap never ran: every process the rig recorded (in
# "$RIG_DIR/pids", by id and start time, so a later process under a reused id is left alone),
# then whatever is still inside the namespaces, until nothing is. It polls twice a second, holds
# none of the test's output open, and finds nothing left to do after a normal clean-up. Sets
# RIG_REAPER_PID.
rig_start_reaper() {
  local owner
  owner="$$ $(rig_proc_start $$)"
  # shellcheck disable=SC2016
  RIG_REAPER_PID=$(setsid bash -c "$(declare -f rig_proc_start)"'
    read -r owner started <<<"$1"
    dir=$2
    shift 2
    while [ "$(rig_proc_start "$owner")" = "$started" ]; do sleep 0.5; done
    for ((round = 0; round < 20; round++)); do
      left=0
      while read -r pid started; do
        [ -n "$started" ] && [ "$(rig_proc_start "$pid")" = "$started" ] &&
          kill -9 "$pid" 2>/dev/null && left=1
      done < <(cat "$dir/pids" 2>/dev/null)
      for ns in "$@"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null && left=1; done
      done
      [ "$left" = 0 ] && break
      sleep 0.1
    done
    for ns in "$@"; do ip netns del "$ns" 2>/dev/null; done
    rm -rf "$dir"' rig-reaper "$owner" "$RIG_DIR" $RIG_LAN $RIG_ROUTER $RIG_WAN $RIG_WAN2 \
    </dev/null >/dev/null 2>&1 {RIG_STDERR}>&- & echo $!)
}

# rig_start_run: the run's folder (RIG_DIR), its clean-up (the EXIT trap) and its watcher, for the
# namespaces named so far; rig_create starts with it. A test that builds no rig of its own calls
# it alone, for its checks and its background processes.
rig_start_run() {
  trap 'rig_cleanup; exit $?' EXIT
  trap 'exit 1' INT TERM
  RIG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zvrig.XXXXXX") || rig_fail "temporary folder"
  rig_start_reaper
}

# rig_wire HOST_NS HOST_IF ROUTER_IF: a veth pair between a host and the router, made inside the
# namespaces; the host end gets its offloads off, as a real wire carries finished frames.
rig_wire() {
  ip -n "$1" link add "$2" type veth peer name "$3" netns "$RIG_ROUTER" || rig_fail "veth $2-$3"
  ip netns exec "$1" ethtool -K "$2" rx off tx off tso off gso off gro off >/dev/null 2>&1 ||
    rig_fail "offloads of $2"
  ip -n "$1" link set "$2" up || rig_fail "$2 up"
}

# rig_host HOST_NS DEV ADDRESS/24 VIA NET...: the host's address and its routes to the other
# networks through the router (no default route).
rig_host() {
  local ns=$1 dev=$2 address=$3 via=$4 net
  shift 4
  ip -n "$ns" addr add "$address" dev "$dev" || rig_fail "address $address"
  for net in "$@"; do
    ip -n "$ns" route add "$net" via "$via" || rig_fail "route $net in $ns"
  done
}

# rig_create [--plain]: builds the rig and, unless --plain, starts zvndis on the router's
# interfaces and gives the router's addresses to its TAPs; with --plain the router forwards with
# the addresses on its veths (same namespaces, no driver). Installs rig_cleanup as the EXIT trap.
# Reads ZVNDIS (the daemon's path), RIG_MTU_DECREMENT, RIG_SECOND_WAN, RIG_EXTRA_ADAPTERS (more
# router interface names for the daemon to protect once they exist, comma-separated) and
# RIG_ROUTER_RPS (a CPU mask in hexadecimal: rl0 and rw0 take in their frames spread over those
# CPUs by flow, receive packet steering set before the daemon binds them).
rig_create() {
  local plain=0
  [ "${1-}" = "--plain" ] && plain=1
  RIG_ID="$$-$RANDOM"
  RIG_LAN="zvlan-$RIG_ID" RIG_ROUTER="zvrtr-$RIG_ID" RIG_WAN="zvwan-$RIG_ID"
  [ "${RIG_SECOND_WAN:-0}" = 1 ] && RIG_WAN2="zvwn2-$RIG_ID"
  rig_start_run

  local ns
  for ns in $RIG_LAN $RIG_ROUTER $RIG_WAN $RIG_WAN2; do
    ip netns add "$ns" || rig_fail "namespace $ns"
    ip -n "$ns" link set lo up
    # IPv4 only: no IPv6 chatter in captures.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done
  ip netns exec "$RIG_ROUTER" sysctl -qw net.ipv4.ip_forward=1 || rig_fail "forwarding"

  rig_wire "$RIG_LAN" lan0 rl0
  rig_wire "$RIG_WAN" wan0 rw0
  if [ -n "${RIG_ROUTER_RPS:-}" ]; then
    local steered
    for steered in rl0 rw0; do
      rig_router sh -c "echo $RIG_ROUTER_RPS >/sys/class/net/$steered/queues/rx-0/rps_cpus" ||
        rig_fail "receive steering of $steered"
    done
  fi
  [ -n "$RIG_WAN2" ] && rig_wire "$RIG_WAN2" wan0 rv0
  rig_host "$RIG_LAN" lan0 "$RIG_LAN_IP/24" "$RIG_ROUTER_LAN_IP" 198.51.100.0/24 203.0.113.0/24
  rig_host "$RIG_WAN" wan0 "$RIG_WAN_IP/24" "$RIG_ROUTER_WAN_IP" 192.0.2.0/24
  [ -n "$RIG_WAN2" ] && rig_host "$RIG_WAN2" wan0 "$RIG_WAN2_IP/24" "$RIG_ROUTER_WAN2_IP" 192.0.2.0/24

  local lanIf=rl0 wanIf=rw0 wan2If=rv0 adapters=rl0,rw0
  [ -n "$RIG_WAN2" ] && adapters=$adapters,rv0
  [ -n "${RIG_EXTRA_ADAPTERS:-}" ] && adapters=$adapters,$RIG_EXTRA_ADAPTERS
  if [ "$plain" = 1 ]; then
    local dev
    for dev in rl0 rw0 ${RIG_WAN2:+rv0}; do
      # The same finished frames the driver sees, so the two set-ups do equal work.
      rig_router ethtool -K "$dev" rx off tx off tso off gso off gro off >/dev/null 2>&1
      ip -n "$RIG_ROUTER" link set "$dev" up
    done
  else
    [ -x "${ZVNDIS:-}" ] || rig_fail "ZVNDIS does not name the zvndis program"
    RIG_SOCKET=$RIG_DIR/zvndis.sock
    RIG_ZVNDIS_LOG=$RIG_DIR/zvndis.log
    cat >"$RIG_DIR/zvndis.ini" <<EOF
[Parameters]
MTUDecrement=${RIG_MTU_DECREMENT:-0}
StartupMode=0
[Device]
SocketPath=$RIG_SOCKET
StateFolder=$RIG_DIR/state
Adapters=$adapters
EOF
    ip netns exec "$RIG_ROUTER" "$ZVNDIS" "$RIG_DIR/zvndis.ini" 2>"$RIG_ZVNDIS_LOG" &
    RIG_ZVNDIS_PID=$!
    rig_record_pid "$RIG_ZVNDIS_PID"
    # The control socket appears once every adapter is bound.
    rig_poll "$RIG_WAIT_TENTHS" eval '[ -S "$RIG_SOCKET" ] || rig_ended "$RIG_ZVNDIS_PID"'
    rig_ended "$RIG_ZVNDIS_PID" && { cat "$RIG_ZVNDIS_LOG" >&2; rig_fail "zvndis ended"; }
    [ -S "$RIG_SOCKET" ] || { cat "$RIG_ZVNDIS_LOG" >&2; rig_fail "zvndis did not start"; }
    lanIf=zvrl0 wanIf=zvrw0 wan2If=zvrv0
  fi
  ip -n "$RIG_ROUTER" addr add "$RIG_ROUTER_LAN_IP/24" dev "$lanIf" || rig_fail "router LAN address"
  ip -n "$RIG_ROUTER" addr add "$RIG_ROUTER_WAN_IP/24" dev "$wanIf" || rig_fail "router WAN address"
  [ -n "$RIG_WAN2" ] && { ip -n "$RIG_ROUTER" addr add "$RIG_ROUTER_WAN2_IP/24" dev "$wan2If" ||
    rig_fail "router WAN2 address"; }
  rig_log "up: $RIG_LAN / $RIG_ROUTER / $RIG_WAN${RIG_WAN2:+ / $RIG_WAN2}$([ "$plain" = 1 ] && echo ' (plain forwarding)')"
}

# rig_daemon_ini NAME ADAPTERS: writes "$RIG_DIR/NAME.ini" for a daemon of the test's own in the
# router namespace, protecting ADAPTERS: its socket "$RIG_DIR/NAME.sock", its state folder
# "$RIG_DIR/NAMEstate".
rig_daemon_ini() {
  cat >"$RIG_DIR/$1.ini" <<EOF
[Device]
SocketPath=$RIG_DIR/$1.sock
StateFolder=$RIG_DIR/$1state
Adapters=$2
EOF
}

# rig_start_daemon NAME IFACE: starts the daemon of "$RIG_DIR/NAME.ini" (rig_daemon_ini) in the
# router namespace, its stderr in "$RIG_DIR/NAME.log", and waits until it has bound IFACE. Sets
# RIG_LAST_PID.
rig_start_daemon() {
  : >"$RIG_DIR/$1.log"
  rig_background "$RIG_ROUTER" "$ZVNDIS" "$RIG_DIR/$1.ini" 2>"$RIG_DIR/$1.log"
  rig_wait_for "$2 to be bound" grep -q "$2 bound as zv$2" "$RIG_DIR/$1.log"
}

# rig_receive_on NS DEV CORE: what DEV receives is taken in on CPU CORE only (receive packet
# steering), as a NIC's receive queue has one interrupt. A veth hands each frame to the backlog of
# the CPU that sends it, so a host whose TCP sends from two CPUs (its program's, and the one where
# the acknowledgements came in) gets its frames reordered on the way; steered to one CPU they
# arrive in the order they were sent.
rig_receive_on() {
  ip netns exec "$1" sh -c "printf %x $((1 << $3)) >/sys/class/net/$2/queues/rx-0/rps_cpus" ||
    rig_fail "receive steering of $2"
}

# rig_zvndisctl ARGS...: zvndisctl against the rig's daemon (ZVNDISCTL names the program).
rig_zvndisctl() { "$ZVNDISCTL" -s "$RIG_SOCKET" "$@"; }

# rig_adapter_handle NAME: the driver's handle of the adapter (e.g. rl0), as 0x-hex.
rig_adapter_handle() { rig_zvndisctl adapters | awk -v n="$1" '$2 == n { print $1 }'; }

# rig_le32 NUMBER: the little-endian hex of a 32-bit number (for zvndisctl raw).
rig_le32() { printf '%08x' "$(($1))" | sed -E 's/(..)(..)(..)(..)/\4\3\2\1/'; }

# rig_hold_device: keeps the device open (as an engine would) until clean-up, so what later
# zvndisctl calls set is not reset when they close the device.
rig_hold_device() {
  rig_background "$RIG_ROUTER" "$ZVNDISCTL" -s "$RIG_SOCKET" hold >"$RIG_DIR/hold.out"
  rig_wait_for "zvndisctl hold" grep -q holding "$RIG_DIR/hold.out"
}

# rig_set_adapter_mode NAME MODE: sets the adapter's queue mode flags (call rig_hold_device first,
# or the mode goes back to 0 when the command closes the device): sets the adapter's queue mode flags.
rig_set_adapter_mode() {
  local handle
  handle=$(rig_adapter_handle "$1")
  [ -n "$handle" ] || rig_fail "no adapter $1"
  rig_zvndisctl raw 0x830020D4 0 "$(rig_le32 "$handle")$(rig_le32 "$2")" >/dev/null ||
    rig_fail "SetAdapterMode $1 $2"
}

# zvengine (ZVENGINE) in the router namespace on the rig's daemon, its administration server on
# 127.0.0.1:8200 (the namespace is the rig's own: fixed ports are free there). First the WAN
# side's gateway (a default route inside the router namespace, to the WAN host) and its
# neighbour entry: the engine's WAN table for rw0 resolves, and the driver gets rw0's public
# address from it. Sets RIG_ENGINE_HOME (its folder) and RIG_ENGINE_PID.
rig_start_engine() {
  rig_router ip route add default via "$RIG_WAN_IP" dev zvrw0 || rig_fail "default route"
  rig_router ping -c 1 -W 2 "$RIG_WAN_IP" >/dev/null || rig_fail "router -> WAN host"
  rig_run_engine
}

# rig_run_engine: the engine as above on RIG_SOCKET, the routes left as they are.
rig_run_engine() {
  RIG_ENGINE_HOME=$RIG_DIR/engine
  mkdir -p "$RIG_ENGINE_HOME"
  cat >"$RIG_ENGINE_HOME/ZV.ini" <<INI
[AdminServer]
IP=127.0.0.1
Port=8200
SecurePort=8201
[ServerData]
RunWebServerNextTime=0
INI
  rig_background "$RIG_ROUTER" env ZV_HOME="$RIG_ENGINE_HOME" ZV_NDIS_SOCKET="$RIG_SOCKET" "$ZVENGINE"
  RIG_ENGINE_PID=$RIG_LAST_PID
  rig_wait_tcp "$RIG_ROUTER" 127.0.0.1 8200
}

# rig_admin REQUEST [DATA]: one command to the engine's administration server (rig_run_engine),
# its XML reply on stdout.
rig_admin() {
  rig_router curl -s --max-time 20 -H 'Content-Type: text/xml' --data-binary \
    "<message><type>request</type><adminlogindata><username>admin</username><password></password></adminlogindata><requestType>$1</requestType><data>${2:-}</data></message>" \
    http://127.0.0.1:8200/
}
# rig_field REPLY NAME: the text of one reply field ("" when empty or missing).
rig_field() { sed -n "s|.*<$2>\([^<]*\)</$2>.*|\1|p" <<<"$1"; }
# rig_admin_addresses ADAPTER: the addresses the engine lists for the adapter.
rig_admin_addresses() {
  rig_field "$(rig_admin GET_NPAT_IP_LIST_PER_ADAPTER "<LANAdapter>$1</LANAdapter>")" IPList
}
# rig_admin_nat_on LAN_ADAPTER [BLOCKED [DNS]]: NAT switched on by command for the LAN adapter,
# the reply checked: taken, no error message.
rig_admin_nat_on() {
  local reply
  reply=$(rig_admin SET_NPAT_SETTINGS "<NPATEnabled>true</NPATEnabled><LANAdapter>$1</LANAdapter><blockedNATIPList>${2:-}</blockedNATIPList><defaultDNS>${3:-192.0.2.53}</defaultDNS>")
  rig_check "SET_NPAT_SETTINGS: $reply" [ "$(rig_field "$reply" result)" = true ]
  rig_check "NAT refused: $reply" grep -q '<errorMessage\(/>\|></errorMessage>\)' <<<"$reply"
}

# rig_tun_link: a layer-3 point-to-point link without Ethernet between the router and the WAN
# host, a TUN on each side joined by tun_relay.py: "rp0" 203.0.113.1 (peer 203.0.113.2) in the
# router, "wp0" 203.0.113.2 (peer 203.0.113.1) in the WAN namespace, both up.
rig_tun_link() {
  local here
  here=$(dirname "${BASH_SOURCE[0]}")
  rig_background "$RIG_ROUTER" "$RIG_PYTHON" "$here/tun_relay.py" rp0 "$RIG_DIR/r.sock" \
    "$RIG_DIR/w.sock" >"$RIG_DIR/r.out"
  rig_background "$RIG_WAN" "$RIG_PYTHON" "$here/tun_relay.py" wp0 "$RIG_DIR/w.sock" \
    "$RIG_DIR/r.sock" >"$RIG_DIR/w.out"
  # Each relay by itself: grep with two files succeeds when either one says "ready".
  rig_wait_for "the router's relay" grep -q ready "$RIG_DIR/r.out"
  rig_wait_for "the WAN's relay" grep -q ready "$RIG_DIR/w.out"
  ip -n "$RIG_WAN" link set wp0 up && ip -n "$RIG_WAN" addr add 203.0.113.2 peer 203.0.113.1 dev wp0 ||
    rig_fail "wp0"
  ip -n "$RIG_ROUTER" link set rp0 up &&
    ip -n "$RIG_ROUTER" addr add 203.0.113.1 peer 203.0.113.2 dev rp0 || rig_fail "rp0"
}
