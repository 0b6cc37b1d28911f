#!/usr/bin/env bash
# A rig test killed outright leaves nothing behind: killed_rig.sh is started and, once zvndis,
# zvengine and its other programs run, killed with SIGKILL, so no trap of its own runs. Within a
# bounded time every process it recorded (by id and start time) has ended, its namespaces and its
# folder are gone, and so is the watcher that cleaned up. Twice: once its shell alone is killed
# (its children live on, orphaned), once the whole process tree, as CTest kills a test that ran
# out of time.
set -uo pipefail
here=$(dirname "$0")
source "$here/rig.sh"
rig_require_root
[ -x "${ZVENGINE:-}" ] || rig_fail "ZVENGINE is not set"
rig_require_tools dnsmasq
rig_start_run

# tree PID: PID and its descendants.
tree() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1"); do tree "$child"; done
}
# alive PID START: the process that started at START still runs.
alive() { [ -n "$2" ] && [ "$(rig_proc_start "$1")" = "$2" ]; }
# field NAME: the words after NAME in the list.
field() { sed -n "s/^$1 //p" "$list"; }
# none_left: no process of the list runs, the watcher included.
none_left() {
  local pid start name
  while read -r pid start name; do alive "$pid" "$start" && return 1; done < <(field pid)
  ! alive $(field reaper)
}
namespaces_gone() {
  local ns
  for ns in $(field ns); do ip netns list | grep -qw "$ns" && return 1; done
  return 0
}

for how in shell tree; do
  list=$RIG_DIR/$how.list
  bash "$here/killed_rig.sh" "$list" >"$RIG_DIR/$how.log" 2>&1 &
  inner=$!
  RIG_BACKGROUND_PIDS+=("$inner")
  # zvengine and zvndis start slowly under the sanitizers on a loaded machine.
  RIG_WAIT_TENTHS=600 rig_wait_for "the killed test ($how) to run its programs or end" \
    eval 'test -s "$list" || ! kill -0 "$inner"'
  rig_check --else "cat '$RIG_DIR/$how.log' >&2" "the killed test ($how) did not run its programs" \
    test -s "$list"
  rig_check "the list names another shell" [ "$(field shell)" = "$inner" ]
  names=$(field pid | awk '{ print $3 }' | sort -u | tr '\n' ' ')
  for name in zvndis zvndisctl zvengine python3 dnsmasq; do
    rig_check "no $name among the killed test's processes: $names" rig_matches " $names" "* $name *"
  done
  while read -r pid start name; do
    rig_check "$name ($pid) not running before the kill" alive "$pid" "$start"
  done < <(field pid)
  rig_check "the watcher not running before the kill" alive $(field reaper)

  if [ "$how" = shell ]; then
    kill -KILL "$inner"
  else
    # Stopped first, so nothing forks while the tree is read.
    victims=$(tree "$inner")
    kill -STOP $victims
    kill -KILL $victims
  fi
  wait "$inner"
  status=$?
  rig_check "the killed test's shell ended with $status, not by the kill" [ "$status" = 137 ]

  RIG_WAIT_TENTHS=300 rig_check_within "every process of the killed test ($how) to end" none_left
  rig_check_within "the killed test's namespaces ($how) to go" namespaces_gone
  rig_check "the killed test's folder ($how) is left" test ! -e "$(field dir)"
done
echo "a killed rig test leaves nothing behind: passed"
