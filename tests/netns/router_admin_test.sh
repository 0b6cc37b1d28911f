#!/usr/bin/env bash
# The daemon as a router's administrator runs it, on an interface "rm0" that carries a router's
# whole configuration: two IPv4 prefixes with secondary addresses (one under an alias label),
# two IPv6 prefixes, default routes of both families with metrics, and routes in another table.
# - Each way of ending the daemon (SIGTERM, SIGHUP, SIGINT; SIGKILL then `zvndisctl restore`;
#   SIGKILL then the next start, also one whose ini no longer names rm0) gives rm0 back exactly
#   what it had: the same addresses and routes, none lost and none doubled, as `ip` lists them,
#   its MAC and its offloads.
# - What the administrator changed on zvrm0 while bound is what rm0 gets back at a clean stop.
# - A second daemon started from the same ini, or from another socket and state folder, leaves
#   the first one's binding alone: it binds nothing already bound, and the first one's state
#   file still gives rm0 back after the first one is killed.
# - A client that sends requests and never reads the answers does not keep the daemon from
#   ending on SIGTERM and giving rm0 back.
# - rm0 renamed while bound (taken down for it) gets its MAC, its ARP, its addresses and routes
#   back under its new name, and is up again as it was.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
rig_create --plain

ip -n "$RIG_ROUTER" link add rm0 type veth peer name hm0 netns "$RIG_WAN" || rig_fail "veth rm0"
rig_wan sysctl -qw net.ipv6.conf.hm0.disable_ipv6=0
rig_router sysctl -qw net.ipv6.conf.rm0.disable_ipv6=0
ip -n "$RIG_WAN" link set hm0 up && ip -n "$RIG_ROUTER" link set rm0 up || rig_fail "links up"
ip -n "$RIG_WAN" addr add 203.0.113.2/24 dev hm0 &&
  ip -n "$RIG_WAN" -6 addr add 2001:db8:1::2/64 dev hm0 nodad || rig_fail "hm0 addresses"
configure() {
  local dev=$1
  rig_router ip addr add 203.0.113.1/24 dev "$dev" &&
    rig_router ip addr add 203.0.113.5/24 dev "$dev" &&
    rig_router ip addr add 203.0.113.9/24 dev "$dev" label "$dev:1" &&
    rig_router ip addr add 203.0.113.129/28 dev "$dev" &&
    rig_router ip -6 addr add 2001:db8:1::1/64 dev "$dev" nodad &&
    rig_router ip -6 addr add 2001:db8:1::5/64 dev "$dev" nodad &&
    rig_router ip -6 addr add 2001:db8:7::1/64 dev "$dev" nodad &&
    rig_router ip route add default via 203.0.113.2 dev "$dev" metric 100 &&
    rig_router ip route add default via 203.0.113.3 dev "$dev" metric 200 &&
    rig_router ip route add 203.0.113.64/27 via 203.0.113.2 dev "$dev" table 100 metric 5 &&
    rig_router ip route add 203.0.113.96/27 dev "$dev" src 203.0.113.5 &&
    rig_router ip -6 route add default via 2001:db8:1::2 dev "$dev" metric 300 &&
    rig_router ip -6 route add 2001:db8:2::/64 via 2001:db8:1::2 dev "$dev" metric 10 table 100
}
configure rm0 || rig_fail "rm0 addresses and routes"

# listing DEV: the addresses and routes of DEV as the administrator sees them (without the
# link-local address each interface makes for itself and the kernel's own routes), with DEV's
# name replaced by "DEV", sorted.
listing() {
  local dev=$1
  {
    rig_router ip -o addr show dev "$dev" | grep -v 'scope link' |
      sed -E 's/^[0-9]+: +[^ ]+ +//; s/\\.*valid_lft.*//'
    rig_router ip -4 route show table all dev "$dev" | grep -Ev 'proto kernel|^(local|broadcast) '
    rig_router ip -6 route show table all dev "$dev" | grep -Ev 'proto kernel|^(local|multicast) '
  } | sed -E "s/\b$dev\b/DEV/g; s/ +$//" | sort
}
# offloads DEV: the offload settings the administrator can change on DEV.
offloads() { rig_router ethtool -k "$1" | grep -v '\[fixed\]' | sort; }
want_offloads=$(offloads rm0)
rig_check "rm0 without TSO: $want_offloads" rig_matches "$want_offloads" "*tcp-segmentation-offload: on*"
want=$(listing rm0)
rig_check "rm0 not set up as planned: $want" [ "$(grep -c . <<<"$want")" -eq 13 ]
mac=$(rig_router cat /sys/class/net/rm0/address)

socket=$RIG_DIR/m.sock state=$RIG_DIR/mstate log=$RIG_DIR/m.log
rig_daemon_ini m rm0

start() {
  rig_start_daemon m rm0
  daemon=$RIG_LAST_PID
  rig_wait_for "the control socket" test -S "$socket"
}
# stop SIGNAL: the daemon ends on it (cleanly, but for SIGKILL).
stop() {
  kill "-$1" "$daemon"
  wait "$daemon"
  local status=$?
  [ "$1" = KILL ] ||
    rig_check --else "cat '$log' >&2" "zvndis ended with $status on SIG$1" [ "$status" = 0 ]
}
same() { [ "$(listing "$1")" = "$want" ]; }
# moved, back: the whole configuration is on the TAP (and nothing left on rm0), or on rm0.
moved() {
  rig_check --else 'diff <(echo "$want") <(listing zvrm0) >&2' \
    "rm0's configuration did not move to zvrm0 exactly" rig_wait_for_quietly same zvrm0
  rig_check_not "rm0 kept an IPv4 address" rig_matches "$(rig_router ip -4 -o addr show dev rm0)" "*inet*"
  rig_check_within "a ping through zvndis" rig_router ping -c 1 -W 1 203.0.113.2
}
back() {
  rig_check --else 'diff <(echo "$want") <(listing rm0) >&2' \
    "rm0 did not get its configuration back exactly ($1)" rig_wait_for_quietly same rm0
  rig_check "rm0's MAC not given back ($1)" [ "$(rig_router cat /sys/class/net/rm0/address)" = "$mac" ]
  rig_check --else 'diff <(echo "$want_offloads") <(offloads rm0) >&2' \
    "rm0's offloads not given back ($1)" [ "$(offloads rm0)" = "$want_offloads" ]
  rig_check_not "state file left after giving back ($1)" [ -e "$state/rm0.state" ]
  rig_check_within "a ping on rm0 ($1)" rig_router ping -c 1 -W 1 203.0.113.2
}
rig_wait_for_quietly() { rig_poll "$RIG_WAIT_TENTHS" "$@"; }

# Each way of ending, twice over for the signals (bind, unbind, bind again).
for signal in TERM HUP INT TERM; do
  start
  moved
  stop "$signal"
  back "SIG$signal"
done
start
stop KILL
rig_check_output restored "zvndisctl restore" rig_router "$ZVNDISCTL" restore "$state"
rig_check "zvndisctl restore: $restored" grep -qx "rm0 given back" <<<"$restored"
back "zvndisctl restore"
start
stop KILL
start
rig_check "start did not give rm0 back" grep -q "rm0 given back as an earlier run left it" "$log"
moved
stop TERM
back "a start after SIGKILL"

# What the administrator changes on zvrm0 while bound (an address and a route added, a route
# deleted) is what rm0 gets back at a clean stop.
start
moved
rig_router ip addr add 203.0.113.77/24 dev zvrm0 &&
  rig_router ip route add 203.0.113.160/27 via 203.0.113.2 dev zvrm0 metric 7 &&
  rig_router ip route del default via 203.0.113.3 dev zvrm0 metric 200 || rig_fail "changes on zvrm0"
changed=$(listing zvrm0)
stop TERM
as_changed() { [ "$(listing rm0)" = "$changed" ]; }
rig_check --else 'diff <(echo "$changed") <(listing rm0) >&2' \
  "rm0 did not get the configuration zvrm0 had at the stop" rig_wait_for_quietly as_changed
rig_router ip addr del 203.0.113.77/24 dev rm0 &&
  rig_router ip route del 203.0.113.160/27 via 203.0.113.2 dev rm0 metric 7 &&
  rig_router ip route add default via 203.0.113.3 dev rm0 metric 200 || rig_fail "undoing the changes"
back "after the changes made while bound were undone"

# Killed, then started again with rm0 no longer named in its ini: rm0 is still given back.
start
stop KILL
printf '[Device]\nSocketPath=%s\nStateFolder=%s\nAdapters=rq0\n' "$socket" "$state" >"$RIG_DIR/q.ini"
rig_background "$RIG_ROUTER" "$ZVNDIS" "$RIG_DIR/q.ini" 2>"$RIG_DIR/q.log"
daemon=$RIG_LAST_PID
rig_wait_for "the daemon to serve" grep -q "serving" "$RIG_DIR/q.log"
rig_check --else "cat '$RIG_DIR/q.log' >&2" \
  "a start naming other adapters left rm0 as the killed run left it" \
  grep -q "rm0 given back as an earlier run left it" "$RIG_DIR/q.log"
stop TERM
back "a start naming other adapters after SIGKILL"

# A second daemon from the same ini: it ends, and the first one's binding and state stay.
start
second_log=$RIG_DIR/second.log
rig_check_not "a second daemon on one socket started" \
  rig_router "$ZVNDIS" "$RIG_DIR/m.ini" 2>"$second_log"
rig_check --else "cat '$second_log' >&2" "the second daemon's reason" \
  grep -q "another zvndis serves" "$second_log"
rig_check "a second daemon from the same ini removed the first one's state" [ -e "$state/rm0.state" ]
# From another socket and state folder, naming the same interface: it binds nothing.
rig_daemon_ini other rm0
rig_background "$RIG_ROUTER" "$ZVNDIS" "$RIG_DIR/other.ini" 2>"$RIG_DIR/other.log"
other=$RIG_LAST_PID
rig_wait_for "the other daemon's socket" test -S "$RIG_DIR/other.sock"
rig_check_not "a second daemon bound rm0 while the first held it" grep -q "rm0 bound" "$RIG_DIR/other.log"
rig_check "the other daemon did not end cleanly" kill -TERM "$other"
rig_check "the other daemon did not end cleanly" wait "$other"
moved
rig_check "the first daemon's state file is gone" [ -e "$state/rm0.state" ]
stop KILL
rig_check_output restored "zvndisctl restore after the second daemons" \
  rig_router "$ZVNDISCTL" restore "$state"
rig_check "zvndisctl restore after the second daemons: $restored" \
  grep -qx "rm0 given back" <<<"$restored"
back "after the second daemons"

# A client that never reads its answers: SIGTERM still ends the daemon and gives rm0 back.
start
rig_background "$RIG_ROUTER" "$RIG_PYTHON" -c '
import socket, struct, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
s.setblocking(False)
# Version queries whose answers pile up unread, until the daemon takes no more requests (none
# of a hundred tries over a second goes through).
request = struct.pack("<II", 0x830020C0, 4)
stalled = 0
for _ in range(1000000):
    try:
        s.send(request)
        stalled = 0
    except BlockingIOError:
        stalled += 1
        if stalled == 100:
            open(sys.argv[2], "w").write("stalled")
            break
        time.sleep(0.01)
time.sleep(600)
' "$socket" "$RIG_DIR/stalled"
reader=$RIG_LAST_PID
rig_wait_for "the daemon to stop taking the client's requests" test -s "$RIG_DIR/stalled"
kill -TERM "$daemon"
rig_poll "$RIG_WAIT_TENTHS" rig_ended "$daemon"
rig_check_not --else "kill -KILL $daemon" "a client that never reads kept the daemon from ending" \
  kill -0 "$daemon" 2>/dev/null
rig_check "zvndis did not end cleanly beside a client that never reads" wait "$daemon"
kill "$reader"
back "beside a client that never reads"

# Renamed while bound: the interface gets back what binding changed, under its new name.
start
moved
rig_router ip link set rm0 down && rig_router ip link set rm0 name rx0 || rig_fail "rename rm0"
rig_check_within "the renamed interface to be unbound" grep -q "rm0 went away" "$log"
# The state file goes last, once everything is given back.
rig_check_within "the state file to go" bash -c "! test -e '$state/rm0.state'"
rig_check "the renamed interface's MAC" [ "$(rig_router cat /sys/class/net/rx0/address)" = "$mac" ]
flags=$(rig_router ip -o link show rx0)
rig_check_not "the renamed interface left without ARP: $flags" rig_matches "$flags" "*NOARP*"
rig_check "the renamed interface left down: $flags" rig_matches "$flags" "*<*UP*"
rig_check --else 'diff <(echo "$want") <(listing rx0) >&2' \
  "the renamed interface lost its configuration" [ "$(listing rx0)" = "$want" ]
rig_check "no ping through the renamed interface" rig_router ping -c 1 -W 2 203.0.113.2 >/dev/null
stop TERM
echo "router administration: passed"
