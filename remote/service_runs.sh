# shellcheck shell=bash
# The runs of Varnholt.sh (sourced by it): the install, the removal and the
# reboot of the suite's service on one target, each under the target's lock
# and over the agent's master connection, with the steps of
# service_steps.sh and the parameters of service_params.sh.

readonly TEXT_SKIPPED="skip flag set: %s not installed on %s"
readonly TEXT_ABSENT="%s is not installed on %s: nothing to remove"
readonly TEXT_FOREIGN_UNIT="%s on %s was not installed by this suite: left alone"
readonly TEXT_NO_BOOT_ID="the boot id of %s cannot be read: no reboot scheduled"
readonly TEXT_NOT_ACCEPTED="%s did not accept the reboot"
readonly TEXT_REBOOT_SCHEDULED="reboot of %s scheduled: %s, boot id %s"

# ---- install ----------------------------------------------------------------

# One session (target/session.sh): the lock, the facts, then, unless the
# facts stop it, the staging of each file and the root program
# (target/install.sh), the staging directory removed on every way out.
install_on_target() {
  local unit root status=0 index
  local -a placed=()
  unit_file_text unit "$SERVICE_NAME" "$SERVICE_DIR" "$SERVICE_DIR/${SERVICE_FILE_NAMES[0]}" "${SERVICE_ARGS[@]}"
  for index in "${!SERVICE_FILE_NAMES[@]}"; do
    placed+=("${SERVICE_FILE_MODES[index]}" "${SERVICE_FILE_NAMES[index]}")
  done
  session_root_program root install.sh stage "$SERVICE_DIR" "$UNIT_PATH" "$SERVICE_UNIT" "$SERVICE_VERB" "$unit" "${placed[@]}"
  TRANSPORT_STEPS_FILES=("${SERVICE_FILES[@]}")
  session_start install "$root" "$SERVICE_DESTDIR" "${SERVICE_FILE_SIZES[@]}" || return
  [ "${FACTS[systemd]:-}" = yes ] || session_fail "$EXIT_NO_SYSTEMD" "$(say "$TEXT_NO_SYSTEMD" "$TARVO_HOST")"
  [ "${FACTS[foreign_unit]:-}" != yes ] || session_fail "$EXIT_REMOTE_FAILED" "$(say "$TEXT_FOREIGN_UNIT" "$SERVICE_UNIT" "$TARVO_HOST")"
  transport_steps_go || status=$?
  step_status "$status" || return
  if [ "${FACTS[manifest]:-}" = yes ]; then STATUS_RECORD_OUTCOME=reinstalled; else STATUS_RECORD_OUTCOME=installed; fi
}

install_run() {
  read_service_name
  read_verb
  read_skip_flag
  read_service_args
  read_service_files
  read_destdir
  if [ "$SERVICE_SKIPPED" = true ]; then
    say "$TEXT_SKIPPED" "$SERVICE_UNIT" "$TARVO_HOST"
    STATUS_RECORD_OUTCOME=skipped
    return 0
  fi
  with_target_lock install_on_target
}

# ---- removal ----------------------------------------------------------------

# One session (target/session.sh): the lock, the facts, then the root
# program (target/remove.sh) when the suite's manifest is there.
remove_on_target() {
  local root status=0
  session_root_program root remove.sh - "$SERVICE_DIR" "$UNIT_PATH" "$SERVICE_UNIT"
  # shellcheck disable=SC2034 # read by transport_steps_open
  TRANSPORT_STEPS_FILES=()
  session_start remove "$root" || return
  [ "${FACTS[systemd]:-}" = yes ] || session_fail "$EXIT_NO_SYSTEMD" "$(say "$TEXT_NO_SYSTEMD" "$TARVO_HOST")"
  if [ "${FACTS[manifest]:-}" != yes ]; then
    transport_steps_stop
    if [ "${FACTS[unit]:-}" = yes ]; then
      say "$TEXT_FOREIGN_UNIT" "$SERVICE_UNIT" "$TARVO_HOST"
      STATUS_RECORD_OUTCOME=foreign
    else
      say "$TEXT_ABSENT" "$SERVICE_UNIT" "$TARVO_HOST"
      STATUS_RECORD_OUTCOME=absent
    fi
    return 0
  fi
  transport_steps_go || status=$?
  step_status "$status" || return
  STATUS_RECORD_OUTCOME=removed
}

remove_run() {
  read_service_name
  with_target_lock remove_on_target
}

# ---- reboot -----------------------------------------------------------------

reboot_on_target() {
  local boot_id output status=0
  transport_connect
  read_facts "" ""
  boot_id=${FACTS[boot_id]:-}
  [[ $boot_id =~ $BOOT_ID_PATTERN ]] || fail "$EXIT_REMOTE_FAILED" "$(say "$TEXT_NO_BOOT_ID" "$TARVO_HOST")"
  output=$(target_program_as_root schedule_reboot.sh "$REBOOT_WHEN" "$REBOOT_MESSAGE") || status=$?
  # A reboot "now" may end the connection before the answer is complete.
  if [[ $output != *accepted* ]]; then
    [ "$status" -ne 0 ] || status=$EXIT_REMOTE_FAILED
    say "$TEXT_NOT_ACCEPTED" "$TARVO_HOST" >&2
    return "$status"
  fi
  reboot_record_write "$boot_id" "$REBOOT_WHEN" "$REBOOT_MINUTES" "$REBOOT_MESSAGE"
  # shellcheck disable=SC2034  # both read by status_record_write
  STATUS_RECORD_OUTCOME=scheduled STATUS_RECORD_BOOT_ID=$boot_id
  say "$TEXT_REBOOT_SCHEDULED" "$TARVO_HOST" "$REBOOT_WHEN" "$boot_id"
}

reboot_run() {
  read_reboot_args
  reboot_record_forget
  wait_for_earlier_runs
  with_target_lock reboot_on_target
}
