#!/usr/bin/env bash
# A SYN flood (scapy) against a protected port of the router: the server's half-open connections
# (its SYN-ACKs, in the capture) are ended by the driver's forged RST|ACK once their lifetime runs
# out, long before the stack would give up on them (about a minute), and `ss -tan` clears.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
source "$here/stage_records.sh"
rig_require_root
/usr/bin/python3 -c 'import scapy' 2>/dev/null ||
  rig_fail "scapy is missing (scripts/install-deps.sh --test installs python3-scapy)"
rig_create

port=8080
# The stack retries its SYN-ACKs for about a minute on its own.
rig_router sysctl -qw net.ipv4.tcp_synack_retries=5 net.ipv4.tcp_syncookies=0
rig_background "$RIG_ROUTER" python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('$RIG_ROUTER_WAN_IP', $port)); s.listen(128); time.sleep(120)"
rig_wait_tcp "$RIG_ROUTER" "$RIG_ROUTER_WAN_IP" $port

# One level: value 1 from 0 half-open connections, a lifetime of 2 s, one SYN-ACK each.
levels=$(rig_le32 1)$(hex_zeros $((255 * 4)))
thresholds=$(hex_zeros $((256 * 4)))
lifetimes=$(rig_le32 2)$(hex_zeros $((255 * 4)))
limits=$(rig_le32 1)$(hex_zeros $((255 * 4)))
stage_command $ZV_SET_SYN_PORT 0 "$(hex_port $port)$levels$thresholds$lifetimes$limits" >/dev/null

# Sources in the WAN network that nobody has: the router sends its SYN-ACKs to the WAN host's
# address, whose stack drops them without a reset.
wan_mac=$(rig_wan cat /sys/class/net/wan0/address)
router_mac=$(rig_router cat /sys/class/net/rw0/address)
sources=()
for i in $(seq 50 59); do
  sources+=("198.51.100.$i")
  rig_router ip neigh replace "198.51.100.$i" lladdr "$wan_mac" dev zvrw0 nud permanent ||
    rig_fail "neighbour 198.51.100.$i"
done

capture=$RIG_DIR/resets.pcap
# dumpcap writes the file's header once the interface is open and the filter is set: from then
# on every reset is captured. It runs until the resets are in the file (no time limit of its own:
# scapy alone can take seconds to start on a loaded machine).
rig_background "$RIG_ROUTER" tshark -q -i zvrw0 -w "$capture" \
  -f "tcp port $port and tcp[tcpflags] & (tcp-rst|tcp-syn) != 0"
capture_pid=$RIG_LAST_PID
rig_wait_for "the capture to start" test -s "$capture"

half_open() { rig_router ss -Htan state syn-recv "( sport = :$port )" | wc -l; }
none_half_open() { [ "$(half_open)" -eq 0 ]; }
rig_wan /usr/bin/python3 "$here/syn_flood.py" wan0 "$router_mac" "$RIG_ROUTER_WAN_IP" $port \
  "${sources[@]}" || rig_fail "scapy"
started=$SECONDS
# The half-open connections live for seconds only, so their existence is read from the router's
# SYN-ACKs in the capture rather than from a poll of `ss` that a loaded machine can miss.
RIG_WAIT_TENTHS=300 rig_check_within "the half-open connections to clear" none_half_open
# The stack alone keeps them about a minute; the bound leaves room for a loaded machine.
rig_check "cleared only after $((SECONDS - started)) s" [ $((SECONDS - started)) -le 30 ]

# The capture is stopped only once the resets are in its file: frames still in the kernel's
# capture ring when dumpcap is told to stop are lost, and the resets came a moment ago.
resets() {
  tshark -r "$capture" -Y 'tcp.flags == 0x014' -T fields -e ip.src -e tcp.srcport \
    -e tcp.seq_raw 2>/dev/null | sort -u | wc -l
}
all_resets_captured() { [ "$(resets)" -ge ${#sources[@]} ]; }
rig_check_within "the ${#sources[@]} forged resets in the capture" all_resets_captured
kill -INT "$capture_pid"
wait "$capture_pid"
resets=$(resets)
rig_check "$resets forged resets, expected ${#sources[@]}" [ "$resets" -eq ${#sources[@]} ]
synacks=$(tshark -r "$capture" -Y 'tcp.flags == 0x012' -T fields -e ip.dst 2>/dev/null | sort -u |
  wc -l)
rig_check "SYN-ACKs to $synacks sources, expected ${#sources[@]} half-open connections" \
  [ "$synacks" -eq ${#sources[@]} ]
echo "SYN-flood protection through zvndis: passed"
