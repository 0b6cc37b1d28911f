#!/usr/bin/env bash
# Runs one phase of a build or test run and says how long it took:
#   scripts/phase.sh NAME COMMAND [ARG...]
# The line goes to standard error, and is also added to the file named by ZV_PHASE_LOG when it
# is set, so a caller (.ci/run) can list every phase's time at the end. The command's exit
# status is passed on; a failed phase is timed too.
set -uo pipefail
name=$1
shift
start=$SECONDS
"$@"
status=$?
elapsed=$((SECONDS - start))
line=$(printf '%-22s %3dm%02ds%s' "$name" $((elapsed / 60)) $((elapsed % 60)) \
  "$([ "$status" -eq 0 ] || echo "  (failed: exit $status)")")
echo "phase: $line" >&2
[ -n "${ZV_PHASE_LOG:-}" ] && echo "$line" >>"$ZV_PHASE_LOG"
exit "$status"
