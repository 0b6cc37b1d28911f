#!/usr/bin/env bash
# Active-mode FTP from the LAN host through the NAT to pyftpdlib on the WAN host: the PORT
# command reaches the server with the router's public address and a data port from 40000, and
# the control connection stays in step after the text changed length (NOOP and QUIT answer), and
# the server's data connection, let in by port forwarding's FTP data session, brings the file
# byte-exact.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
command -v tshark >/dev/null || rig_fail "tshark is missing (scripts/install-deps.sh --test)"
"$RIG_PYTHON" -c 'import pyftpdlib' 2>/dev/null ||
  rig_fail "pyftpdlib is missing (scripts/install-deps.sh --test)"
rig_create
source "$here/nat.sh"

files=$RIG_DIR/ftp
mkdir -p "$files"
head -c 100000 /dev/urandom >"$files/data.bin"
rig_background "$RIG_WAN" "$RIG_PYTHON" "$here/nat_ftp.py" serve "$RIG_WAN_IP" "$files" \
  2>"$RIG_DIR/ftpd.log"
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 21
nat_set_provider rw0 "$RIG_ROUTER_WAN_IP"
nat_capture_start "$RIG_WAN" wan0 wan

rig_lan "$RIG_PYTHON" "$here/nat_ftp.py" fetch "$RIG_WAN_IP" data.bin "$RIG_DIR/got.bin" \
  >"$RIG_DIR/ftp.log" 2>&1
status=$?
sed 's/^/  /' "$RIG_DIR/ftp.log"
rig_check "NOOP after the PORT command got no answer" grep -q '^200' "$RIG_DIR/ftp.log"
rig_check "QUIT after the PORT command got no answer" grep -q '^221' "$RIG_DIR/ftp.log"
rig_check "marker ping" rig_lan ping -c 1 -W 2 -s 99 "$RIG_WAN_IP" >/dev/null
nat_capture_stop wan echo-reply 127

port=$(nat_fields wan 'ftp.request.command == "PORT"' ftp.request.arg)
echo "  PORT on the WAN side: $port"
rig_check "PORT reached the server as \"$port\"" [ "$port" = "198,51,100,1,156,64" ]
bad=$(nat_bad_checksums wan)
rig_check "$bad frames with a bad checksum on the WAN side" [ "$bad" = 0 ]
rig_check "the FTP client failed (status $status)" [ "$status" = 0 ]
rig_check "the data connection did not bring the file" grep -q '^RETR ok' "$RIG_DIR/ftp.log"
rig_check "file changed through the NAT" cmp -s "$files/data.bin" "$RIG_DIR/got.bin"
echo "active FTP through the NAT: passed"
