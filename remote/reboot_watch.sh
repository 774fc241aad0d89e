# shellcheck shell=bash
# It sets settings and ssh options that transport.sh reads.
# shellcheck disable=SC2034
# The reboot's record and its confirmation (sourced by Varnholt.sh; its
# steps on the target are service_steps.sh's). The
# reboot run waits for the runs the agent started before it, records in the
# state directory the target's boot id and what it scheduled; the shutdown
# check, through the agent's master connection to the target, reads that
# record and answers 77 only on evidence that the target's shutdown is under
# way or done.
#
# Evidence: the target reports a scheduled shutdown (systemd-logind's
# schedule file) or refuses logins for it (/run/nologin), over the master
# connection or in the refusal text of a new login; or its boot id differs
# from the recorded one (read successfully on both sides). A target that
# cannot be reached counts only once the recorded reboot is due, and for
# KESTRID_REBOOT_GRACE seconds after: an accepted reboot that then takes the
# target off the network is the shutdown the check looks for.

readonly CHECK_CONNECT_TIMEOUT_DEFAULT=2
readonly CHECK_COMMAND_TIMEOUT=3
readonly REBOOT_GRACE_DEFAULT=600
readonly EARLIER_RUNS_POLL_SECONDS=0.05
# The texts systemd leaves in /run/nologin, which pam_nologin sends before
# it refuses a login: while going down and while booting.
readonly NOLOGIN_SHUTDOWN_PATTERN='System is (going down|booting up)'

readonly TEXT_WAITING_FOR_RUNS="waiting for %s earlier run(s) against %s to end before the reboot"
readonly TEXT_EVIDENCE="shutdown of %s: %s"
readonly TEXT_NO_EVIDENCE="no shutdown of %s seen (boot id %s)"
readonly TEXT_EVIDENCE_SCHEDULED="a shutdown is scheduled"
readonly TEXT_EVIDENCE_NOLOGIN="logins are refused for the shutdown"
readonly TEXT_EVIDENCE_BOOT_ID="boot id changed from %s to %s: it has rebooted"
readonly TEXT_EVIDENCE_REFUSAL="the login was refused: %s"
readonly TEXT_EVIDENCE_GONE="unreachable since its reboot %s was accepted %s s ago"

reboot_watch_file() {
  local dir=$TRANSPORT_STATE_DIR/reboots
  (umask 077 && mkdir -p -- "$dir")
  if [ -L "$dir" ] || [ ! -O "$dir" ]; then
    fail "$EXIT_BAD_PARAMETERS" "$dir is a link or not this user's"
  fi
  printf '%s/%s%s' "$dir" "${TARVO_HOST,,}" "$1"
}

# ---- the record ---------------------------------------------------------------

# An earlier reboot's record must not speak for this one.
reboot_record_forget() {
  rm -f -- "$(reboot_watch_file .record)"
}

reboot_record_write() {
  local boot_id=$1 when=$2 minutes=$3 message=$4 file now
  file=$(reboot_watch_file .record)
  now=$(date +%s)
  (
    umask 077
    printf 'boot_id=%s\nwhen=%s\nscheduled_at=%s\ndue=%s\nmessage=%s\n' \
      "$boot_id" "$when" "$now" "$((now + minutes * 60))" "$message" >"$file.new"
  )
  mv -f -T -- "$file.new" "$file"
}

# Reads the record into RECORD (empty when there is none).
declare -A RECORD=()
reboot_record_read() {
  local file line
  file=$(reboot_watch_file .record)
  RECORD=()
  [ -f "$file" ] || return 0
  while IFS= read -r line; do
    RECORD[${line%%=*}]=${line#*=}
  done <"$file"
}

# ---- the runs started before the reboot ----------------------------------------

# Sets PROCESS_PARENT, PROCESS_START and PROCESS_STATE of process PID from
# /proc (fails when it is gone). No child process: it runs for every process.
process_facts() {
  local stat
  local -a fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r -a fields <<<"${stat##*) }"
  PROCESS_STATE=${fields[0]}
  PROCESS_PARENT=${fields[1]}
  PROCESS_START=${fields[19]}
}

# The agent starts the removal runs of a request one after another, each
# running before it starts the next, and the reboot run last, without
# waiting for any. So every earlier run of this script by the same parent
# already exists when this one begins: wait until each has ended. Runs from
# elsewhere are ordered by the target lock the reboot takes next.
wait_for_earlier_runs() {
  local own own_start entry pid cmdline deadline run
  local -a earlier=()
  own=$(tr '\0' ' ' <"/proc/$$/cmdline")
  process_facts $$
  own_start=$PROCESS_START
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    if [ "$pid" = $$ ] || ! process_facts "$pid"; then continue; fi
    if [ "$PROCESS_PARENT" != "$PPID" ] || [ "$PROCESS_START" -gt "$own_start" ] || [ "$PROCESS_STATE" = Z ]; then
      continue
    fi
    cmdline=$(tr '\0' ' ' <"$entry/cmdline" 2>/dev/null) || continue
    [ "$cmdline" != "$own" ] || earlier+=("$pid $PROCESS_START")
  done
  [ ${#earlier[@]} -gt 0 ] || return 0
  say "$TEXT_WAITING_FOR_RUNS" "${#earlier[@]}" "$TARVO_HOST"
  transport_bound deadline "$TRANSPORT_CONNECT_TIMEOUT" "$TRANSPORT_COMMAND_TIMEOUT"
  deadline=$((SECONDS + deadline))
  for run in "${earlier[@]}"; do
    while [ "$SECONDS" -lt "$deadline" ] && process_facts "${run% *}" &&
      [ "$PROCESS_START" = "${run#* }" ] && [ "$PROCESS_STATE" != Z ]; do
      sleep "$EARLIER_RUNS_POLL_SECONDS"
    done
  done
}

# ---- the check --------------------------------------------------------------------

# Settings of a check, which must stay short: the agent's stop runs up to
# eleven of them. Set before transport_begin reads the settings.
check_settings() {
  KESTRID_CONNECT_TIMEOUT=${KESTRID_CHECK_TIMEOUT:-$CHECK_CONNECT_TIMEOUT_DEFAULT}
  KESTRID_COMMAND_TIMEOUT=$CHECK_COMMAND_TIMEOUT
}

evidence() {
  say "$TEXT_EVIDENCE" "$TARVO_HOST" "$1"
  # The target is going down: its connection ends here.
  transport_unlock_target || :
  transport_control exit || :
  exit "$EXIT_SHUTDOWN_IN_PROGRESS"
}

# A target out of reach is evidence only while the recorded reboot is due.
evidence_if_gone() {
  local status=$1 now grace
  case $status in "$EXIT_UNREACHABLE" | "$EXIT_TIMED_OUT") ;; *) return "$status" ;; esac
  [ -n "${RECORD[due]:-}" ] || return "$status"
  now=$(date +%s)
  transport_seconds grace KESTRID_REBOOT_GRACE "$REBOOT_GRACE_DEFAULT"
  if [ "$now" -ge "${RECORD[due]}" ] && [ "$now" -le $((RECORD[due] + grace)) ]; then
    evidence "$(say "$TEXT_EVIDENCE_GONE" "${RECORD[when]}" "$((now - RECORD[scheduled_at]))")"
  fi
  return "$status"
}

# Connects through the agent's master when it lives (pam_nologin does not
# stop sessions over a login already made), else anew: a refusal that names
# the shutdown is evidence, and so may be an unreachable target.
check_connect() {
  local status=0 code=0 errors refusal
  transport_open || status=$?
  errors=$TRANSPORT_PRIVATE_DIR/probe.err
  if [ "$status" -ne 0 ]; then
    # pam_nologin's text comes before a login, so only with no master standing.
    if [ ! -S "$TRANSPORT_CONTROL_SOCKET" ]; then
      refusal=$(grep -aoE "${NOLOGIN_SHUTDOWN_PATTERN}[^.]*" "$errors" 2>/dev/null | head -n 1) || :
      transport_escape refusal "${refusal:0:200}"
      [ -z "$refusal" ] || evidence "$(say "$TEXT_EVIDENCE_REFUSAL" "$refusal")"
    fi
    (transport_check_connect_status "$status" "$errors") 2>/dev/null || code=$?
    if [ "$code" -ne 0 ]; then
      transport_relay "$errors" err
      evidence_if_gone "$code" || exit
    fi
  fi
  transport_check_probe "$status"
}

reboot_check() {
  local status=0 recorded current
  reboot_record_read
  check_connect
  read_facts "" "" || status=$?
  [ "$status" -eq 0 ] || evidence_if_gone "$status" || exit
  [ "${FACTS[shutdown_scheduled]:-}" != yes ] || evidence "$TEXT_EVIDENCE_SCHEDULED"
  [ "${FACTS[nologin]:-}" != yes ] || evidence "$TEXT_EVIDENCE_NOLOGIN"
  recorded=${RECORD[boot_id]:-}
  current=${FACTS[boot_id]:-}
  if [[ $recorded =~ $BOOT_ID_PATTERN && $current =~ $BOOT_ID_PATTERN && $recorded != "$current" ]]; then
    evidence "$(say "$TEXT_EVIDENCE_BOOT_ID" "$recorded" "$current")"
  fi
  say "$TEXT_NO_EVIDENCE" "$TARVO_HOST" "${current:-unreadable}"
}
