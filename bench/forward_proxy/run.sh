#!/usr/bin/env bash
# ZvProxy's content proxy against Squid as forward proxies in front of one nginx back end, then
# cache hits, CONNECT tunnels, memory and the under-load check (bench/README.md, "Forward proxy").
# Usage: run.sh BUILD_FOLDER [forward_proxy_bench.py options]   (the bench build, holding zvengine)
set -euo pipefail
build=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/harness.sh"
bench_start forward_proxy "$build" "wrk taskset python3" "nginx squid"
exec python3 "$here/forward_proxy_bench.py" "$engine" "$@"
