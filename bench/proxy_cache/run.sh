#!/usr/bin/env bash
# ZvProxy's cache hits beside Varnish's, both in front of one nginx back end (bench/README.md,
# "Proxy cache hits").
# Usage: run.sh BUILD_FOLDER [--rounds N] [--seconds S] [--cores N]
set -euo pipefail
build=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
engine=$(find "$(cd "$build" && pwd)" -type f -executable -name zvengine | head -n1)
[ -n "$engine" ] || { echo "proxy_cache: zvengine not built, skipped"; exit 0; }
for tool in wrk taskset python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "proxy_cache: $tool missing, skipped"; exit 0; }
done
for tool in nginx varnishd; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
    { echo "proxy_cache: $tool missing (scripts/install-deps.sh --bench), skipped"; exit 0; }
done
exec python3 "$here/cache_hits_bench.py" "$engine" "$@"
