#!/usr/bin/env bash
# ZvProxy's cache hits beside Varnish's, both in front of one nginx back end (bench/README.md,
# "Proxy cache hits").
# Usage: run.sh BUILD_FOLDER [--rounds N] [--seconds S] [--cores N]
set -euo pipefail
build=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/harness.sh"
bench_start proxy_cache "$build" "wrk taskset python3" "nginx varnishd"
exec python3 "$here/cache_hits_bench.py" "$engine" "$@"
