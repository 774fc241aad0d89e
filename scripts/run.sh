#!/usr/bin/env bash
# The main job: installs what the build needs, builds everything, then runs
# the operator console against this machine: an OS discovery of 127.0.0.1
# (the discovery script's local path, no login), showing the agent's reply
# and the table of facts. On a terminal the console then waits at its prompt
# ("help" lists the commands, Ctrl-D ends); otherwise this script ends with
# the console's exit status.
#
# Exit status: the console's (see README, "kestrid-console"); 3 when the
# discovery script is missing beside build/Kestrid.
set -euo pipefail

readonly BUILD_DIR=build
readonly CONSOLE=$BUILD_DIR/kestrid-console
readonly DISCOVERY_SCRIPT=$BUILD_DIR/quilm0.sh
readonly FIRST_COMMAND='discover 127.0.0.1'
readonly EXIT_NO_DISCOVERY_SCRIPT=3

build() {
  scripts/deps.sh
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j"$(nproc)"
}

require_discovery_script() {
  if [ ! -x "$DISCOVERY_SCRIPT" ]; then
    printf 'run.sh: %s is missing: the build places the discovery script beside build/Kestrid\n' \
      "$DISCOVERY_SCRIPT" >&2
    exit "$EXIT_NO_DISCOVERY_SCRIPT"
  fi
}

main() {
  cd "$(dirname "$0")/.."
  build
  require_discovery_script
  if [ -t 0 ]; then
    exec "$CONSOLE" --run "$FIRST_COMMAND"
  fi
  # Not a terminal: the discovery is the whole session.
  exec "$CONSOLE" --run "$FIRST_COMMAND" </dev/null
}

main "$@"
