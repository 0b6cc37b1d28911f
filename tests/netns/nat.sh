# NAT helpers for the rig's tests: the NAT commands through zvndisctl and a tshark capture on a
# host's interface. Source after rig.sh, once rig_create has run.

# nat_ip_hex A.B.C.D: the address as it travels in a command (network order bytes), in hex.
nat_ip_hex() { printf '%02x' ${1//./ }; }

# nat_handle NAME: the adapter's handle, or fail.
nat_handle() {
  local handle
  handle=$(rig_adapter_handle "$1")
  [ -n "$handle" ] || rig_fail "no adapter $1"
  echo "$handle"
}

# nat_set_provider ADAPTER ADDRESS: the public side of the NAT (SetProviderToNAT).
nat_set_provider() {
  rig_zvndisctl raw 0x83002130 0 "$(rig_le32 "$(nat_handle "$1")")$(nat_ip_hex "$2")00000000" \
    >/dev/null || rig_fail "SetProviderToNAT $1 $2"
}

# nat_set_client ADAPTER DNS_SERVER: the private side and its DNS server (SetClientToNAT).
nat_set_client() {
  rig_zvndisctl raw 0x83002134 0 "$(rig_le32 "$(nat_handle "$1")")$(nat_ip_hex "$2")00000000" \
    >/dev/null || rig_fail "SetClientToNAT $1 $2"
}

# nat_table_size 6|17: the number of TCP or UDP mappings (GetNATPortsTableSize).
nat_table_size() {
  local hex
  hex=$(rig_zvndisctl raw 0x83002144 4 "$(printf '%02x' "$1")") || rig_fail "GetNATPortsTableSize"
  hex=$(echo "$hex" | tr -dc '0-9a-f')
  echo $((16#${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}))
}

NAT_HERE=$(dirname "${BASH_SOURCE[0]}")

# DNS through the NAT: a made-up server the LAN host asks, and what the WAN side's server
# (nat_dns_server) answers for "zv.test".
NAT_DNS_ASKED=203.0.113.53
NAT_DNS_ANSWER=198.51.100.77

# nat_dns_server NS ADDRESS: dnsmasq on ADDRESS:53 inside NS, as a program of the test (no
# configuration file, no system resolver, no service), answering "zv.test" with NAT_DNS_ANSWER and
# logging every query it gets to $RIG_DIR/dns-ADDRESS.log; waits until it listens.
nat_dns_server() {
  rig_require_tools dnsmasq
  rig_background "$1" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
    --no-hosts --bind-interfaces --listen-address="$2" --port=53 --user=root \
    --pid-file= --address="/zv.test/$NAT_DNS_ANSWER" --log-queries --log-facility=- \
    2>"$RIG_DIR/dns-$2.log"
  rig_wait_for "dnsmasq on $2 in $1" ip netns exec "$1" bash -c "ss -Hlun | grep -qF '$2:53 '"
}

# nat_dns_ask NAME: the LAN host sends one query for NAME to the made-up server NAT_DNS_ASKED and
# waits for no answer.
nat_dns_ask() {
  rig_lan "$RIG_PYTHON" -c '
import socket, sys
sys.path.insert(0, sys.argv[1])
from nat_dns import query
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(query(0x4200, sys.argv[3]), (sys.argv[2], 53))
' "$NAT_HERE" "$NAT_DNS_ASKED" "$1" || rig_fail "a DNS query from the LAN host"
}

# nat_check_dns_redirected DNS_SERVER [NAME]: NAT is on for the LAN adapter, as its traffic shows:
# the LAN host asks the made-up server NAT_DNS_ASKED for NAME (default zv.test), and the NAT sends
# the query to DNS_SERVER (the one the NAT settings named, served by nat_dns_server on the WAN
# side). With the LAN adapter no NAT client the query goes to the made-up address and reaches no
# server. A counted check.
nat_check_dns_redirected() {
  local dns=$1 name=${2:-zv.test}
  nat_dns_ask "$name"
  rig_check --else "cat '$RIG_DIR/dns-$dns.log' >&2" \
    "NAT not on: the DNS query did not reach $dns, the DNS server of the NAT settings, on the WAN side (the LAN host asked $NAT_DNS_ASKED for $name)" \
    rig_poll "$RIG_WAIT_TENTHS" grep -q "query\[A\] $name from " "$RIG_DIR/dns-$dns.log"
}

# nat_capture_start NS IFACE NAME: a capture (dumpcap, tshark's capture engine, which starts
# without tshark's seconds of dissector set-up) of IFACE inside NS into $RIG_DIR/NAME.pcap; sets
# NAT_CAPTURE_PID.
nat_capture_start() {
  rig_require_tools dumpcap
  rig_background "$1" dumpcap -q -i "$2" -f "ip" -w "$RIG_DIR/$3.pcap" 2>"$RIG_DIR/$3.log"
  NAT_CAPTURE_PID=$RIG_LAST_PID
  rig_wait_capturing "$1" "$2"
}
# nat_capture_stop NAME WHAT ARG: ends the capture once its marker frame is in the file, looked
# for without starting tshark for each look: WHAT "contains" (a frame holding the text ARG) or
# "echo-reply" (an ICMP echo reply of IP total length ARG).
nat_capture_stop() {
  rig_wait_for "the marker in $1" nat_capture_holds "$RIG_DIR/$1.pcap" "$2" "$3"
  kill -INT "$NAT_CAPTURE_PID"
  wait "$NAT_CAPTURE_PID"
}
nat_capture_holds() {
  local count
  count=$("$RIG_PYTHON" "$NAT_HERE/pcapng_frames.py" "$@") && [ "$count" -gt 0 ]
}

# nat_fields NAME FILTER FIELD...: the fields of the matching frames, one line each.
nat_fields() {
  local file=$RIG_DIR/$1.pcap filter=$2
  shift 2
  local args=()
  for f in "$@"; do args+=(-e "$f"); done
  tshark -n -r "$file" -Y "$filter" -T fields -E separator=' ' "${args[@]}" 2>/dev/null
}

# nat_bad_checksums NAME: how many frames tshark finds with a bad IP, TCP, UDP or ICMP checksum.
nat_bad_checksums() {
  rig_checksum_statuses "$RIG_DIR/$1.pcap" | grep -c '\b0\b'
}
