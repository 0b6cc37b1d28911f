#!/usr/bin/env bash
# ZvProxy against nginx and HAProxy as reverse proxies in front of one nginx back end, then the
# memory and under-load checks (bench/README.md, "Reverse proxy").
# Usage: run.sh BUILD_FOLDER   (the bench build, which holds zvengine)
set -euo pipefail
build=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
engine=$(find "$(cd "$build" && pwd)" -type f -executable -name zvengine | head -n1)
[ -n "$engine" ] || { echo "reverse_proxy: zvengine not built, skipped"; exit 0; }
for tool in wrk taskset curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "reverse_proxy: $tool missing, skipped"; exit 0; }
done
for tool in nginx haproxy; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
    { echo "reverse_proxy: $tool missing (scripts/install-deps.sh --bench), skipped"; exit 0; }
done
exec python3 "$here/reverse_proxy_bench.py" "$engine" "$@"
