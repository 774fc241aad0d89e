#!/bin/bash
# Varnholt.sh: the agent's control script. Installs the suite's service on a
# Linux target as a systemd unit, removes it again, reboots the target and
# checks whether the rebooted target's shutdown is under way. The agent
# passes every parameter in TARVO_ variables and the verb in
# TARVO_SERVICE_CONTROL: an install run (any verb, with the install run's
# TARVO_NSERVICE_ARGS), "stop" without it (the removal run), "reboot" and
# "checkservice" (the shutdown check, which exits 77 only on evidence of a
# shutdown or a completed reboot). This file only dispatches: the runs are
# in service_runs.sh (the check in reboot_watch.sh), their steps on the
# target in service_steps.sh and target/, the transport in transport.sh
# and transport_steps.sh; the exit codes are the table in remote/README.md.
set -euo pipefail

# The shutdown check may come with an empty PATH.
[ -n "${PATH:-}" ] || PATH=/usr/local/bin:/usr/bin:/bin

# Nothing forks before transport_take_password.
SCRIPT_DIR=${BASH_SOURCE[0]%/*}
[ "$SCRIPT_DIR" != "${BASH_SOURCE[0]}" ] || SCRIPT_DIR=.
readonly SCRIPT_DIR
# shellcheck source-path=SCRIPTDIR source=password.sh
. "$SCRIPT_DIR/password.sh"
transport_take_password "$@"
# shellcheck source-path=SCRIPTDIR source=transport.sh
. "$SCRIPT_DIR/transport.sh"
# shellcheck source-path=SCRIPTDIR source=transport_steps.sh
. "$SCRIPT_DIR/transport_steps.sh"
# shellcheck source-path=SCRIPTDIR source=service_steps.sh
. "$SCRIPT_DIR/service_steps.sh"
# shellcheck source-path=SCRIPTDIR source=service_params.sh
. "$SCRIPT_DIR/service_params.sh"
# shellcheck source-path=SCRIPTDIR source=unit_file.sh
. "$SCRIPT_DIR/unit_file.sh"
# Read only by the runs that use it: every file a run reads is parsed anew.
case ${TARVO_SERVICE_CONTROL:-} in
  reboot | checkservice)
    # shellcheck source-path=SCRIPTDIR source=reboot_watch.sh
    . "$SCRIPT_DIR/reboot_watch.sh"
    ;;
esac
# shellcheck source-path=SCRIPTDIR source=service_runs.sh
. "$SCRIPT_DIR/service_runs.sh"

readonly TEXT_UNKNOWN_CONTROL="TARVO_SERVICE_CONTROL='%s' is not a run this script knows"

main() {
  [ "${TARVO_SERVICE_CONTROL:-}" != checkservice ] || check_settings
  if [ -n "${TARVO_NSERVICE_ARGS+set}" ] || [ "${TARVO_SERVICE_CONTROL:-}" = stop ]; then
    TRANSPORT_BEGIN_STEPS=yes
  fi
  transport_begin
  if [ -n "${TARVO_NSERVICE_ARGS+set}" ]; then
    install_run
    return
  fi
  case ${TARVO_SERVICE_CONTROL:-} in
    stop) remove_run ;;
    reboot) reboot_run ;;
    checkservice) reboot_check ;;
    *) fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_UNKNOWN_CONTROL" "${TARVO_SERVICE_CONTROL:-}")" ;;
  esac
}

main "$@"
