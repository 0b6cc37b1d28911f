#!/usr/bin/env bash
# Runs every benchmark the bench build produced: Google Benchmark executables (bench_*) and
# load harness scripts (bench/*/run.sh), which get the build folder as their argument.
set -euo pipefail
build=${1:?build folder}
root=$(cd "$(dirname "$0")/.." && pwd)
for b in $(find "$build" -type f -executable -name 'bench_*' | sort); do
  echo "== $(basename "$b")"
  "$b"
done
for s in $(find "$root/bench" -name run.sh | sort); do
  echo "== ${s#$root/}"
  bash "$s" "$build"
done
