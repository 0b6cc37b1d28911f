#!/usr/bin/env bash
# Runs the test suite, or the tests a pattern selects, many times in a row under a CPU load of its
# own, and says which runs failed and how. A test that fails only now and then shows here.
#
# Usage: scripts/soak.sh [-n RUNS] [-b BUILD_DIR] [-R PATTERN] [-j JOBS] [-c CPU_LIST]
#                        [-o LOG_DIR] [-t LOAD_LIMIT] [-- CTEST_ARG...]
#   -n RUNS        how many runs, one after another (default 20)
#   -b BUILD_DIR   the configured and built tree whose tests run (default build/test)
#   -R PATTERN     only the tests whose names match (ctest -R); default the whole suite
#   -j JOBS        tests at once in a run (ctest -j); default ctest's own (one)
#   -c CPU_LIST    the runs, and the load, on these CPUs only (taskset -c, e.g. 0,1 or 0-3);
#                  default every CPU
#   -o LOG_DIR     where each run's output goes (run-N.log: ctest --output-on-failure; run-N.failed:
#                  the names of its failed tests); default BUILD_DIR/soak-DATE-TIME
#   -t LOAD_LIMIT  seconds a load process lives at most (default 7200); the load is started anew
#                  for each run
#   CTEST_ARG      passed on to ctest (e.g. -E PATTERN, -L LABEL, --timeout SECONDS)
#
# The load: one busy process per CPU (per CPU of CPU_LIST, each pinned to its own), running while
# a run runs; it is ended after each run, when the script exits or is interrupted, and by itself
# once the script is gone or LOAD_LIMIT has passed. The tests get the sanitizer options of
# `make test` unless ASAN_OPTIONS or UBSAN_OPTIONS are set already.
#
# After each run: its result, and for a failed one each failed test's name and its output. At the
# end: "soak: P of N runs passed" and how often each test failed. Exit status 0 when every run
# passed, 1 when one failed, 2 on a usage error.
#
# Examples:
#   scripts/soak.sh -n 20 -R '^zv_gui_console4_test$'
#   scripts/soak.sh -n 20 -j 6 -R '^netns_'
#   scripts/soak.sh -n 3 -c 0,1 -j 4 -b build/test
set -uo pipefail

usage() {
  sed -n '/^# Usage:/,/^# Examples:/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

runs=20 build=build/test pattern="" jobs="" cpus="" logs="" loadLimit=7200
while getopts "n:b:R:j:c:o:t:h" option; do
  case $option in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    R) pattern=$OPTARG ;;
    j) jobs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    o) logs=$OPTARG ;;
    t) loadLimit=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ "${1-}" = -- ] && shift
extra=("$@")

fail_usage() {
  echo "soak: $*" >&2
  usage
}
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail_usage "RUNS must be a positive number: $runs"
[[ -z $jobs || $jobs =~ ^[1-9][0-9]*$ ]] || fail_usage "JOBS must be a positive number: $jobs"
[[ $loadLimit =~ ^[1-9][0-9]*$ ]] || fail_usage "LOAD_LIMIT must be a positive number: $loadLimit"
[ -f "$build/CTestTestfile.cmake" ] || fail_usage "$build is no built tree with tests"
build=$(cd "$build" && pwd)

# The CPUs the load occupies: those of CPU_LIST, else every one this script may use.
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || fail_usage "taskset is missing (util-linux)"
  taskset -c "$cpus" true 2>/dev/null || fail_usage "not a usable CPU list: $cpus"
  loadCpus=$(taskset -c "$cpus" sh -c 'taskset -cp $$' | sed 's/.*: //')
else
  loadCpus=$(taskset -cp $$ 2>/dev/null | sed 's/.*: //')
  [ -n "$loadCpus" ] || loadCpus=0-$(($(nproc) - 1))
fi
# "0-2,5" -> "0 1 2 5"
cpuList=()
IFS=, read -ra ranges <<<"$loadCpus"
for range in "${ranges[@]}"; do
  if [[ $range == *-* ]]; then
    for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do cpuList+=("$cpu"); done
  else
    cpuList+=("$range")
  fi
done

if [ -z "$logs" ]; then
  logs=$build/soak-$(date +%Y%m%d-%H%M%S)
fi
mkdir -p "$logs" || fail_usage "cannot make $logs"
logs=$(cd "$logs" && pwd)

export ASAN_OPTIONS=${ASAN_OPTIONS-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS-print_stacktrace=1:halt_on_error=1}

# The load. Each process spins in user space and, every few hundred thousand turns, ends itself
# when this script is gone or LOAD_LIMIT seconds have passed (so even a soak killed outright
# leaves no load behind for long).
loadPids=()
start_load() {
  local cpu
  for cpu in "${cpuList[@]}"; do
    # taskset runs the loop in its own process: $! is the loop.
    taskset -c "$cpu" bash -c '
      owner=$1 limit=$2 i=0
      while :; do
        if ((++i >= 200000)); then
          kill -0 "$owner" 2>/dev/null && ((SECONDS < limit)) || exit 0
          i=0
        fi
      done' soak-load "$$" "$loadLimit" </dev/null >/dev/null 2>&1 &
    loadPids+=("$!")
  done
}
stop_load() {
  local pid
  for pid in "${loadPids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${loadPids[@]}"; do wait "$pid" 2>/dev/null; done
  loadPids=()
}
# ctest runs in a process group of its own, with its tests: ended together on exit, so no test
# outlives an interrupted soak.
ctestPid=""
on_exit() {
  stop_load
  [ -n "$ctestPid" ] && kill -TERM -- "-$ctestPid" 2>/dev/null
}
trap on_exit EXIT
trap 'echo "soak: interrupted" >&2; exit 130' INT
trap 'echo "soak: terminated" >&2; exit 143' TERM

# failed_output LOG NAME: the output ctest printed for the failed test NAME (its result line up to
# the next test's start or result, or the closing summary).
failed_output() {
  awk -v name="$2" '
    function is_boundary(line) {
      return line ~ /^ *Start +[0-9]+: / || line ~ /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / ||
             line ~ /^[0-9]+% tests passed/
    }
    printing && is_boundary($0) { printing = 0 }
    $0 ~ "^ *[0-9]+/[0-9]+ Test +#[0-9]+: " name " " { printing = 1 }
    printing { print "    | " $0 }' "$1"
}

ctestArgs=(--test-dir "$build" --output-on-failure)
[ -n "$pattern" ] && ctestArgs+=(-R "$pattern")
[ -n "$jobs" ] && ctestArgs+=(-j "$jobs")
ctestArgs+=("${extra[@]}")
runner=()
[ -n "$cpus" ] && runner=(taskset -c "$cpus")

echo "soak: $runs runs of ${pattern:-the whole suite} in $build${jobs:+, ctest -j $jobs}${cpus:+, on CPUs $cpus}; load: ${#cpuList[@]} busy processes (CPUs $loadCpus); logs in $logs"
passed=0
declare -A failures=()
for ((run = 1; run <= runs; run++)); do
  log=$logs/run-$run.log
  start_load
  started=$SECONDS
  setsid "${runner[@]}" ctest "${ctestArgs[@]}" >"$log" 2>&1 </dev/null &
  ctestPid=$!
  wait "$ctestPid"
  status=$?
  ctestPid=""
  stop_load
  elapsed=$((SECONDS - started))
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
  sed -n '/^The following tests FAILED:/,$p' "$log" |
    sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p' >"$logs/run-$run.failed"
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    echo "soak: run $run of $runs passed in ${elapsed}s: ${summary:-no summary}"
    continue
  fi
  echo "soak: run $run of $runs FAILED (ctest exit $status) in ${elapsed}s: ${summary:-no summary; see $log}"
  if [ ! -s "$logs/run-$run.failed" ]; then
    tail -20 "$log" | sed 's/^/    | /'
  fi
  while read -r name; do
    failures[$name]=$((${failures[$name]:-0} + 1))
    echo "soak:   $name failed; its output:"
    failed_output "$log" "$name"
  done <"$logs/run-$run.failed"
done

echo "soak: $passed of $runs runs passed"
for name in "${!failures[@]}"; do
  echo "soak:   $name failed in ${failures[$name]} of $runs runs"
done
[ "$passed" = "$runs" ]
