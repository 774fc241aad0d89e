# A status record per run, for a caller that wants to know which target a
# run was for and why it failed (the operator console): when
# KESTRID_STATUS_DIR names a directory, the run's standard error passes
# through a small filter that copies every line on and keeps the last one,
# and at the run's end status_record_write puts one file, NANOSECONDS-PID.status,
# into that directory, whole or not at all (a hidden temporary name, then a
# rename):
#
#   target=USER@HOST:PORT
#   step=discovery | install | remove | reboot | check
#   code=EXIT CODE
#   reason=the run's last error line (empty on success)
#   ended=SECONDS.MICROSECONDS since the epoch
#   outcome=what a successful service run did (see STATUS_RECORD_OUTCOME)
#   boot_id=the target's boot id a reboot run read before it scheduled
#
# The last two are empty unless the run set them: an install's outcome is
# installed, reinstalled (the suite's manifest was there before: already
# installed, placed anew and the verb run again) or skipped; a removal's
# removed, absent (nothing to remove) or foreign (a unit of that name the
# suite did not place, left alone); a reboot's scheduled.
#
# Values are single lines, control characters removed (by byte value, C1
# too: status_record_clean); the port is the one
# ssh uses (transport_port). Sourced by transport.sh, which calls
# status_record_begin once the password is out of the environment (the
# filter is forked) and status_record_write at the run's end. The filter
# is a coprocess that ends when the run's standard error closes, so a
# script waits for its children by PID, never with a bare `wait`.
# shellcheck shell=bash

STATUS_RECORD_STDERR=   # the run's own standard error, while the filter runs
# The line that asks the filter for the last line it passed on.
readonly STATUS_RECORD_ASK=$'\x1ekestrid-status-record'
# Set by status_record_step.
STATUS_RECORD_STEP=
# Set by the run (service_runs.sh) once it knows what it did.
STATUS_RECORD_OUTCOME=
STATUS_RECORD_BOOT_ID=

# Starts the filter, when the setting asks for records. It is a fork of the
# run, begun after the password left the environment (transport_take_password),
# and drops its copy of the password at once; deaf to the signals that end
# the run, so that the run's last words still pass.
status_record_begin() {
  [ -n "${KESTRID_STATUS_DIR-}" ] && [ -d "$KESTRID_STATUS_DIR" ] || return 0
  exec {STATUS_RECORD_STDERR}>&2
  coproc STATUS_RECORD_FILTER {
    unset -v TRANSPORT_PASSWORD TRANSPORT_BECOME_PASSWORD
    trap '' TERM INT HUP
    status_record_filter
  }
  exec 2>&"${STATUS_RECORD_FILTER[1]}"
}

# Copies every line to the run's standard error and keeps the last one,
# which it gives back when asked.
status_record_filter() {
  local line last=
  # A write that fails (the agent gone) must not end the filter early.
  set +e
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = "$STATUS_RECORD_ASK" ]; then
      printf '%s\n' "$last"
      continue
    fi
    printf '%s\n' "$line" >&"$STATUS_RECORD_STDERR"
    last=$line
  done
  exit 0
}

# The step a run stands for, from its script and its parameters.
status_record_step() {
  case ${0##*/} in
    quilm0.sh) STATUS_RECORD_STEP=discovery ;;
    *)
      if [ -n "${TARVO_NSERVICE_ARGS+set}" ]; then
        STATUS_RECORD_STEP=install
      else
        case ${TARVO_SERVICE_CONTROL-} in
          stop) STATUS_RECORD_STEP=remove ;;
          reboot) STATUS_RECORD_STEP=reboot ;;
          checkservice) STATUS_RECORD_STEP=check ;;
          *) STATUS_RECORD_STEP=${0##*/} ;;
        esac
      fi
      ;;
  esac
}

# Writes the record of a run that ends with CODE, at the run's very end
# (so its umask no longer matters), under a hidden temporary name: its
# name and the record's go into STATUS_RECORD_WRITTEN, for the rename
# (transport_cleanup's last step). Never fails the run.
STATUS_RECORD_WRITTEN=()
status_record_write() {
  local code=$1 reason='' dir=${KESTRID_STATUS_DIR-} name user=${TARVO_USER-} host=${TARVO_HOST-} outcome boot_id
  [ -n "$STATUS_RECORD_STDERR" ] || return 0
  printf '%s\n' "$STATUS_RECORD_ASK" >&2
  IFS= read -r -t 2 reason <&"${STATUS_RECORD_FILTER[0]}" || true
  exec 2>&"$STATUS_RECORD_STDERR"
  [ "$code" -ne 0 ] || reason=''
  name=${EPOCHREALTIME/[.,]/}000-$$
  status_record_step
  [ -z "$host" ] || transport_port
  status_record_clean user "$user"
  status_record_clean host "$host"
  status_record_clean reason "$reason"
  status_record_clean outcome "${STATUS_RECORD_OUTCOME-}"
  status_record_clean boot_id "${STATUS_RECORD_BOOT_ID-}"
  umask 077
  STATUS_RECORD_WRITTEN=("$dir/.$name.tmp" -)
  # shellcheck disable=SC2034 # read by transport_finish
  {
    printf 'target=%s@%s:%s\nstep=%s\ncode=%s\nreason=%s\nended=%s\noutcome=%s\nboot_id=%s\n' \
      "$user" "$host" "${TRANSPORT_PORT:-22}" \
      "$STATUS_RECORD_STEP" "$code" "$reason" "$EPOCHREALTIME" "$outcome" "$boot_id" >"$dir/.$name.tmp"
  } 2>/dev/null && STATUS_RECORD_WRITTEN[1]=$dir/$name.status
}

# status_record_clean VARIABLE TEXT: TEXT without control characters, C0,
# DEL and C1 (0xC2 0x80-0x9F), by byte value whatever the locale.
status_record_clean() {
  local LC_ALL=C text=$2 c0=$'[\x01-\x1f\x7f]' c1=$'\xc2[\x80-\x9f]'
  text=${text//$c0/}
  printf -v "$1" '%s' "${text//$c1/}"
}
