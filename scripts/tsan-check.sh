#!/bin/sh
# Builds the tree with ThreadSanitizer in build/tsan (Debug, clang; all but the console), runs
# the unit, end-to-end and namespace tests under it, then drives one engine with
# scripts/tsan-load.py, and lists the race reports by their summary line. Reports go
# to files (log_path), so the engines the tests start keep a clean standard error; the tests
# themselves are judged as usual. Not part of `make test`: it takes long, and wants more cores.
#
# Usage: scripts/tsan-check.sh [CTEST_REGEX [LOAD_SECONDS]]
#   CTEST_REGEX   which tests to run (default: all but the console's); "-" runs none
#   LOAD_SECONDS  how long the load runs before the engine is stopped under it (default 120;
#                 0 skips the load)
# Exit status: 0 when no report was written, 1 otherwise.
set -eu
cd "$(dirname "$0")/.."
REGEX=${1:-.}
SECONDS_OF_LOAD=${2:-120}
BUILD=build/tsan
REPORTS=$BUILD/tsan-reports
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -g1" -DCMAKE_C_FLAGS="-fsanitize=thread -g1" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
# Every program but the console's (Qt; its tests are not run here).
ninja -C "$BUILD" -j "$JOBS" $(ninja -C "$BUILD" -t targets all |
  sed -n 's/: CXX_EXECUTABLE_LINKER.*//p' | grep -v '^admin_gui/')

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Every report is written, none ends the program; the exit code stays the program's own.
TSAN_OPTIONS="halt_on_error=0 second_deadline_for_report=0 history_size=4 exitcode=0 log_path=$PWD/$REPORTS/r"
export TSAN_OPTIONS

status=0
if [ "$REGEX" != "-" ]; then
  ctest --test-dir "$BUILD" -R "$REGEX" -E 'gui|console' --output-on-failure \
    -j "$JOBS" --timeout 1200 || status=1
fi
if [ "$SECONDS_OF_LOAD" != 0 ]; then
  python3 scripts/tsan-load.py "$BUILD/engine/service/zvengine" "$PWD" "$SECONDS_OF_LOAD" || status=1
fi

if ls "$REPORTS"/r.* >/dev/null 2>&1; then
  echo "ThreadSanitizer reports (count, summary), full texts in $REPORTS:"
  cat "$REPORTS"/r.* | grep '^SUMMARY: ThreadSanitizer' | sort | uniq -c | sort -rn
  exit 1
fi
echo "no ThreadSanitizer reports"
exit "$status"
