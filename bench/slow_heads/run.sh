#!/usr/bin/env bash
# Waves of connections from one address that send their request heads slowly, against a site and
# a content proxy at their default client limits, while a client from another address asks a page
# every quarter second (bench/README.md, "Slow-head waves").
# Usage: run.sh BUILD_FOLDER [slow_heads_bench.py options]   (the bench build, holding zvengine)
set -euo pipefail
build=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/harness.sh"
bench_start slow_heads "$build" "taskset python3" "nginx"
exec python3 "$here/slow_heads_bench.py" "$engine" "$@"
