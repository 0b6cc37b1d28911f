# Records of the translation-stage commands as zvndisctl raw takes them (hex), for the
# namespace tests. Source after rig.sh. Addresses and ports are written in network order, counts
# and ids little-endian, as the driver's records carry them.

# Command codes.
ZV_SET_REDIRECT_FILTER=0x8300211C
ZV_QUERY_REDIRECT_DESTINATION=0x8300212C
ZV_SET_PROXY_REDIRECTION_RULE=0x83002148
ZV_GET_PROXY_PORT_INFO=0x83002150
ZV_SET_SYN_PORT=0x83002168
ZV_SET_FIREWALL_RULE=0x83002170
ZV_SET_PROXY_EXCLUDE=0x83002180

# hex_addr A.B.C.D / hex_port N: network order.
hex_addr() {
  local IFS=.
  # shellcheck disable=SC2086
  printf '%02x%02x%02x%02x' $1
}
hex_port() { printf '%04x' "$1"; }
hex_zeros() { printf '%0*d' "$(($1 * 2))" 0; }

# stage_command CODE OUTPUT-LENGTH HEX: runs the command; fails the run when it fails.
stage_command() {
  rig_zvndisctl raw "$1" "$2" "$3" || rig_fail "command $1 failed"
}

# hex_answer_address HEX / hex_answer_port HEX: the answer of a 13-byte destination query.
hex_answer_address() {
  local h=$1
  printf '%d.%d.%d.%d' "0x${h:12:2}" "0x${h:14:2}" "0x${h:16:2}" "0x${h:18:2}"
}
hex_answer_port() { printf '%d' "0x${1:20:4}"; }

# redirect_filter HANDLE ID FLAGS DEST-ADDRESS DEST-LOW DEST-HIGH PROTOCOL REDIRECT-ADDRESS
#   REDIRECT-LOW REDIRECT-HIGH: a 181-byte redirect filter whose destination is one address.
redirect_filter() {
  printf '%s%s%s' "$(rig_le32 "$1")" "$(rig_le32 "$2")" "$(rig_le32 "$3")"
  printf '%s' "$(hex_zeros 12)"                                             # no source address
  printf '%s%s%s' "$(rig_le32 1)" "$(hex_addr "$4")" "$(hex_addr 255.255.255.255)"
  printf '%s%s%s' "$(hex_zeros 4)" "$(hex_port "$5")" "$(hex_port "$6")"  # source ports, dest ports
  printf '%02x%s%s%s' "$7" "$(hex_addr "$8")" "$(hex_port "$9")" "$(hex_port "${10}")"
  hex_zeros 128
}
