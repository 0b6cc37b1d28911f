#!/usr/bin/env bash
# Fixed-answer HTTP keep-alive load with wrk against the socket layer (owner thread accepts,
# N workers serve) and against a trivial epoll server with the same threads; prints requests per
# second and p99 latency of both and the layer's share of the reference's rate.
# Usage: run.sh <build folder> [workers] [connections] [seconds]
set -euo pipefail
build=${1:?build folder}
workers=${2:-${BENCH_WORKERS:-2}}
connections=${3:-${BENCH_CONNECTIONS:-64}}
seconds=${4:-${BENCH_SECONDS:-5}}
server=$(find "$build" -type f -executable -name zv_sockets_bench_server | head -n1)
if [ -z "$server" ]; then echo "sockets bench: zv_sockets_bench_server not built" >&2; exit 1; fi
if ! command -v wrk >/dev/null; then echo "sockets bench: wrk not installed, skipped"; exit 0; fi

run_one() {  # mode -> "rps p99"
  local mode=$1 dir port="" pid out rps p99
  dir=$(mktemp -d)
  mkfifo "$dir/stdin"
  # The server runs until its standard input (held open on fd 3) closes.
  "$server" "$mode" "$workers" <"$dir/stdin" >"$dir/stdout" & pid=$!
  exec 3>"$dir/stdin"
  for _ in $(seq 100); do
    port=$(awk '/^PORT/ {print $2}' "$dir/stdout" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.1
  done
  out=$dir/wrk.txt
  if [ -n "$port" ]; then
    wrk -t2 -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port/" >"$out" 2>&1 || true
  fi
  exec 3>&-
  wait "$pid" 2>/dev/null || true
  rps=$(awk '/Requests\/sec/ {print $2}' "$out" 2>/dev/null)
  p99=$(awk '$1=="99%" {print $2}' "$out" 2>/dev/null)
  rm -rf "$dir"
  echo "${rps:-0} ${p99:-?}"
}

read -r ref_rps ref_p99 < <(run_one reference)
read -r lay_rps lay_p99 < <(run_one layer)
printf '%-10s %14s %10s\n' "server" "requests/s" "p99"
printf '%-10s %14s %10s\n' "reference" "$ref_rps" "$ref_p99"
printf '%-10s %14s %10s\n' "layer" "$lay_rps" "$lay_p99"
awk -v l="$lay_rps" -v r="$ref_rps" 'BEGIN { if (r > 0) printf "layer/reference: %.1f%%\n", 100 * l / r }'
echo "(workers=$workers connections=$connections seconds=$seconds)"
