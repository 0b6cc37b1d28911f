#!/usr/bin/env bash
# zvengine in the router namespace drives the zvndis there: the NAT commands name the rig's
# adapters and their addresses as the router's own interfaces show them; NAT switched on by
# command takes the LAN host's traffic to the WAN host with the router's public address, the NAT
# log gets its lines, and the settings reach "ZV.ini" when the engine stops.
set -uo pipefail
source "$(dirname "$0")/rig.sh"
rig_require_root
[ -x "${ZVENGINE:-}" ] || rig_fail "ZVENGINE is not set"
rig_create

rig_start_engine
home=$RIG_ENGINE_HOME
engine=$RIG_ENGINE_PID

