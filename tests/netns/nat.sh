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
  tshark -n -r "$RIG_DIR/$1.pcap" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE \
    -o udp.check_checksum:TRUE -T fields -e ip.checksum.status -e tcp.checksum.status \
    -e udp.checksum.status -e icmp.checksum.status 2>/dev/null | grep -c '\b0\b'
}
