#!/bin/bash
# connection_watch.sh DIR AGENT START: the watcher of one agent's master
# connections (started detached, in a session of its own, by the run that
# made DIR; see transport_agent_dir). It waits until the agent (pid AGENT,
# started at START in the kernel's clock ticks) is gone, however it ended,
# then closes every master whose socket is in DIR and removes DIR. It holds
# no password and no lock.
set -euo pipefail

readonly POLL_SECONDS=1
readonly CONTROL_SECONDS=5

agent_alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r -a stat <<<"${stat##*) }"
  [ "${stat[19]}" = "$2" ] && [ "${stat[0]}" != Z ]
}

close_masters() {
  local socket
  for socket in "$1"/*; do
    [ -S "$socket" ] || continue
    timeout -k 1 "$CONTROL_SECONDS" ssh -F /dev/null -o "ControlPath=$socket" -O exit -- kestrid-master >/dev/null 2>&1 || :
  done
}

main() {
  local dir=$1 agent=$2 start=$3
  while agent_alive "$agent" "$start" && [ -d "$dir" ]; do
    sleep "$POLL_SECONDS"
  done
  close_masters "$dir"
  rm -rf -- "$dir"
}

main "$@"
