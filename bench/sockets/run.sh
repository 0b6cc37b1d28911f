#!/usr/bin/env bash
# The socket layer beside a plain epoll server with the same threads, each pinned to 1 and 2
# cores, wrk pinned apart, interleaved rounds (compare.py).
# Usage: run.sh BUILD_FOLDER   (the bench build, which holds zv_sockets_bench_server)
set -euo pipefail
exec python3 "$(dirname "$0")/compare.py" "${1:?build folder}"
