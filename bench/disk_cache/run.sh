#!/usr/bin/env bash
# The disk tier filled with many objects: memory per object, open files and stop time, beside
# nginx's proxy cache on the same work (bench/README.md, "Disk cache: memory, files, stop").
# Usage: run.sh BUILD_FOLDER [--objects N] [--rounds N] [--passes P] [--also NAME=ZVENGINE] [--heap-stats]
set -euo pipefail
build=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/harness.sh"
bench_start disk_cache "$build" "curl taskset python3" "nginx"
exec python3 "$here/disk_cache_bench.py" "$engine" "$@"
