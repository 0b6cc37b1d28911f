#!/usr/bin/env bash
# The disk tier filled with many objects: memory per object, open files and stop time, beside
# nginx's proxy cache on the same work (bench/README.md, "Disk cache: memory, files, stop").
# Usage: run.sh BUILD_FOLDER [--objects N] [--rounds N]
set -euo pipefail
build=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
engine=$(find "$(cd "$build" && pwd)" -type f -executable -name zvengine | head -n1)
[ -n "$engine" ] || { echo "disk_cache: zvengine not built, skipped"; exit 0; }
for tool in curl taskset python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "disk_cache: $tool missing, skipped"; exit 0; }
done
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] ||
  { echo "disk_cache: nginx missing (scripts/install-deps.sh --bench), skipped"; exit 0; }
exec python3 "$here/disk_cache_bench.py" "$engine" "$@"
