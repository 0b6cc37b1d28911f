#!/usr/bin/env bash
# Loads the HTTP server framework and nginx the same way (wrk -t2 -c64, keep-alive, loopback,
# a 1 KiB body) with 1 and 2 workers each, and prints requests/s, p99 latency and the ratio.
# Usage: run.sh BUILD_FOLDER   (the bench build, which holds zv_http_bench_server)
set -euo pipefail
build=${1:?build folder}
server=$(find "$build" -type f -executable -name zv_http_bench_server | head -n1)
duration=${ZV_BENCH_SECONDS:-5}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "http_server: $tool missing, skipped"; exit 0; }
done
[ -n "$server" ] || { echo "http_server: zv_http_bench_server not built, skipped"; exit 0; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {  # port: waits until something answers there (at most 10 s)
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "http_server: nothing answers on port $1" >&2
  return 1
}

# Prints "requests/s p99_ms" for one wrk run.
load() {
  local out rps p99
  out=$(wrk -t2 -c64 -d"${duration}s" --latency -H "Connection: keep-alive" "http://127.0.0.1:$1/")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "${rps:-0} ${p99:-0}"
}

mkdir -p "$work/www"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/www/index.html"

printf "%-8s %14s %10s %14s %10s %7s\n" workers "zv req/s" "zv p99ms" "nginx req/s" "ngx p99ms" ratio
for workers in 1 2; do
  nport=$(free_port)
  mkdir -p "$work/nginx$workers"
  cat >"$work/nginx$workers/nginx.conf" <<CONF
worker_processes $workers;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
pid $work/nginx$workers/nginx.pid;
error_log $work/nginx$workers/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx$workers;
  proxy_temp_path $work/nginx$workers;
  fastcgi_temp_path $work/nginx$workers;
  uwsgi_temp_path $work/nginx$workers;
  scgi_temp_path $work/nginx$workers;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    index index.html;
  }
}
CONF
  "$nginx_bin" -p "$work/nginx$workers" -c "$work/nginx$workers/nginx.conf" -g 'daemon off;' \
    2>"$work/nginx$workers/stderr" &
  pids+=($!)
  wait_port "$nport"

  zport_file="$work/zv$workers.port"
  "$server" --workers "$workers" --port-file "$zport_file" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$zport_file" ] && break; sleep 0.1; done
  zport=$(cat "$zport_file")
  wait_port "$zport"

  read -r zrps zp99 < <(load "$zport")
  read -r nrps np99 < <(load "$nport")
  ratio=$(awk -v a="$zrps" -v b="$nrps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf "%-8s %14s %10s %14s %10s %7s\n" "$workers" "$zrps" "$zp99" "$nrps" "$np99" "$ratio"
done
