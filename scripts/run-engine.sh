#!/usr/bin/env bash
# Starts the engine in the foreground from a build folder, with its program folder in a run
# folder: scripts/run-engine.sh <release build dir> <run dir>. Ctrl-C stops it; the settings
# are saved on the way out.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <release build dir> <run dir>" >&2
  exit 2
fi
build_dir=$1
run_dir=$2
engine="$build_dir/engine/service/zvengine"
if [ ! -x "$engine" ]; then
  echo "run-engine: $engine not found; build it first (make build)" >&2
  exit 1
fi

# The program folder holds the settings files, with the users' and upstream passwords in them:
# made for its owner alone.
(umask 077 && mkdir -p "$run_dir")
chmod 0700 "$run_dir"
run_dir=$(cd "$run_dir" && pwd)
engine=$(cd "$(dirname "$engine")" && pwd)/zvengine

# Country lookups read "GeoIP.dat" from the program folder; Debian's geoip-database has it.
if [ -f /usr/share/GeoIP/GeoIP.dat ] && [ ! -e "$run_dir/GeoIP.dat" ]; then
  ln -s /usr/share/GeoIP/GeoIP.dat "$run_dir/GeoIP.dat"
fi

# The administration listener's address and port: from "ZV.ini" once saved, else the defaults.
ini_value() {
  [ -f "$run_dir/ZV.ini" ] || return 0
  awk -F= -v key="$1" '
    /^\[/ { in_section = (tolower($0) ~ /^\[adminserver\]/) ; next }
    in_section && tolower($1) == tolower(key) { sub(/\r$/, "", $2); print $2; exit }
  ' "$run_dir/ZV.ini"
}
admin_ip=$(ini_value IP)
admin_port=$(ini_value Port)
admin_ip=${admin_ip:-0.0.0.0}
admin_port=${admin_port:-30033}

admin_password=$(ini_value Password)

cat <<MSG
ZvProxy engine: program folder $run_dir
Administration server: http://$admin_ip:$admin_port/ (XML commands by POST)
MSG
if [ -n "$admin_password" ]; then
  cat <<MSG
An administration password is set: every command must carry it.
MSG
else
  cat <<MSG
No administration password is set: commands are accepted from this machine (loopback) only.
Set one from this machine with CHANGE_ADMIN_PASSWORD before administering remotely.
MSG
fi
# A first command; once a password is set, it goes between <password> and </password>.
if [ -n "$admin_password" ]; then
  try_password=PASSWORD
  try_note="(the administration password in place of PASSWORD; docs/administration.md's zv sends \$ZV_PASSWORD)"
else
  try_password=
  try_note="(once CHANGE_ADMIN_PASSWORD has set a password, put it between <password> and
</password>, and export ZV_PASSWORD=... for docs/administration.md's zv)"
fi
cat <<MSG
Try $try_note:
  curl -s -H 'Content-Type: text/xml' --data-binary '<message><type>request</type><adminlogindata><username>admin</username><password>$try_password</password></adminlogindata><requestType>CHECK_CONNECTION</requestType><data></data></message>' http://127.0.0.1:$admin_port/
Ctrl-C stops the engine and saves its settings.
MSG

export ZV_HOME="$run_dir"
exec "$engine"
