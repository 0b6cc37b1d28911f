#!/usr/bin/env bash
# ZvProxy against nginx and HAProxy as reverse proxies in front of one nginx back end, then the
# memory and under-load checks (bench/README.md, "Reverse proxy").
# Usage: run.sh BUILD_FOLDER   (the bench build, which holds zvengine)
set -euo pipefail
build=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/harness.sh"
bench_start reverse_proxy "$build" "wrk taskset curl python3" "nginx haproxy"
exec python3 "$here/reverse_proxy_bench.py" "$engine" "$@"
