#!/usr/bin/env bash
# A 100 MB download from the WAN host to the LAN host through zvndis arrives byte-exact.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
rig_require_tools curl sha256sum
rig_create

web=$RIG_DIR/web
mkdir -p "$web"
head -c 100M /dev/urandom >"$web/big.bin" || rig_fail "making the file"
rig_background "$RIG_WAN" "$RIG_PYTHON" -m http.server --bind "$RIG_WAN_IP" --directory "$web" 8080
rig_wait_tcp "$RIG_WAN" "$RIG_WAN_IP" 8080
rig_check "download" \
  rig_lan curl -sS --max-time 90 -o "$RIG_DIR/got.bin" "http://$RIG_WAN_IP:8080/big.bin"
want=$(sha256sum <"$web/big.bin")
got=$(sha256sum <"$RIG_DIR/got.bin")
rig_check "sha256 differs: sent $want, got $got" [ "$want" = "$got" ]
echo "100 MB download through zvndis: passed ($got)"
