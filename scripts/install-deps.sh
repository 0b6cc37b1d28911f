#!/usr/bin/env bash
# Installs the Debian packages ZvProxy needs. Idempotent: only what is missing is installed, and
# the package lists are refreshed only when something is.
#   scripts/install-deps.sh           building and running (make build, make run)
#   scripts/install-deps.sh --test    + what the tests use (make test): clang (it builds
#                                       the sanitizer build) with lld, which links it, and
#                                       llvm's symbolizer, GoogleTest, curl,
#                                       openssl, python3, systemd-analyze,
#                                       nginx as a back end, tshark, and ip, ethtool and ping
#                                       for the network-namespace rig, with scapy, pyftpdlib and
#                                       dnsmasq (the program only: no service) as its peers
#   scripts/install-deps.sh --fuzz    + clang (make fuzz)
#   scripts/install-deps.sh --bench   + the benchmark peers and load generators (make bench),
#                                       iperf3 for the driver's throughput
# Servers installed only as test or benchmark peers (nginx, HAProxy, Varnish, Squid) never run as system services: they
# are installed without being started, then disabled and stopped.
set -euo pipefail

# CMake finds Qt (the console is configured in every build), so it belongs to the base set.
# GoogleTest builds the tests only (CMake leaves them out without it): it comes with --test.
base=(
  build-essential cmake ninja-build pkg-config
  libssl-dev zlib1g-dev libpcre2-dev libpugixml-dev
  libgeoip-dev geoip-database
  libpam0g-dev
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev fonts-dejavu-core
  nftables nlohmann-json3-dev
)
# systemd: its systemd-analyze checks the service unit (it runs without systemd running).
test=(clang lld llvm libgtest-dev libgmock-dev curl libcurl4-openssl-dev openssl python3 nginx-light tshark
  ethtool iproute2 iputils-ping python3-scapy python3-pyftpdlib dnsmasq-base systemd)
fuzz=(clang)
bench=(libbenchmark-dev wrk nginx-light haproxy varnish squid linux-perf iperf3)
# Started by their packages on install ("package:service"); peers only, never services of this
# machine.
peer_services=(nginx:nginx haproxy:haproxy varnish:varnish varnish:varnishncsa squid:squid)

packages=("${base[@]}")
for arg in "$@"; do
  case $arg in
    --test) packages+=("${test[@]}") ;;
    --fuzz) packages+=("${fuzz[@]}") ;;
    --bench) packages+=("${bench[@]}") ;;
    *) echo "usage: $0 [--test] [--fuzz] [--bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    [[ " ${missing[*]-} " == *" $p "* ]] || missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root (or with sudo)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# policy-rc.d answering 101 keeps the packages' services from starting during the install.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
trap '[ "$own_policy" -eq 1 ] && rm -f "$policy"' EXIT
# Another apt or dpkg holding the package locks (an unattended upgrade, a second install) is
# waited for, up to ZV_APT_LOCK_WAIT seconds, instead of failing at once. apt waits for the
# dpkg lock itself; the package lists' lock is not always waited for, so a run that failed on a
# lock is tried again while time is left.
lock_deadline=$((SECONDS + ${ZV_APT_LOCK_WAIT:-900}))
apt_waiting() {
  local err
  err=$(mktemp)
  while true; do
    if apt-get -o "DPkg::Lock::Timeout=$((lock_deadline > SECONDS ? lock_deadline - SECONDS : 0))" \
        "$@" 2>"$err"; then
      cat "$err" >&2; rm -f "$err"; return 0
    fi
    if grep -q 'Could not get lock\|Unable to lock' "$err" && [ "$SECONDS" -lt "$lock_deadline" ]; then
      echo "install-deps: waiting for another package manager to finish" >&2
      sleep 5
      continue
    fi
    cat "$err" >&2; rm -f "$err"; return 1
  done
}
apt_waiting update -qq
apt_waiting install -y -qq --no-install-recommends "${missing[@]}"

for entry in "${peer_services[@]}"; do
  package=${entry%%:*}
  service=${entry#*:}
  [[ " ${missing[*]} " == *" $package"* ]] || continue
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now "$service.service" >/dev/null 2>&1 ||
      systemctl disable "$service.service" >/dev/null 2>&1 || true
  fi
  if command -v update-rc.d >/dev/null 2>&1 && [ -e "/etc/init.d/$service" ]; then
    update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
  if [ -x "/etc/init.d/$service" ]; then
    "/etc/init.d/$service" stop >/dev/null 2>&1 || true
  fi
done
