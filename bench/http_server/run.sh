#!/usr/bin/env bash
# The HTTP server framework beside nginx doing the same work: files from disk (1 KiB, 64 KiB)
# and a 1 KiB answer from memory, 1 and 2 workers, pinned, interleaved rounds (compare.py).
# Usage: run.sh BUILD_FOLDER   (the bench build, which holds zv_http_bench_server)
set -euo pipefail
exec python3 "$(dirname "$0")/compare.py" "${1:?build folder}"
