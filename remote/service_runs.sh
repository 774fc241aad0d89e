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

# This run's own directory inside TARVO_DESTDIR on the target (SERVICE_STAGE).
begin_staging() {
  SERVICE_STAGE=$(target_program stage.sh begin "$SERVICE_DESTDIR") || return
  [[ $SERVICE_STAGE == "$SERVICE_DESTDIR"/run.* ]] || fail "$EXIT_REMOTE_FAILED" "no staging directory on $TARVO_HOST"
}

# Each file as its index, with its mode on the station (no wider than 0755;
# the executable always runnable by its owner).
stage_files() {
  local index
  for index in "${!SERVICE_FILES[@]}"; do
    target_program stage.sh put "$SERVICE_STAGE" "$index" "${SERVICE_FILE_MODES[index]}" <"${SERVICE_FILES[index]}" ||
      return
  done
}

install_on_target() {
  local unit status=0 index
  local -a placed=()
  transport_connect
  read_facts "$UNIT_PATH" "$MANIFEST_PATH" "$SERVICE_UNIT"
  require_systemd
  [ "${FACTS[foreign_unit]:-}" != yes ] || fail "$EXIT_REMOTE_FAILED" "$(say "$TEXT_FOREIGN_UNIT" "$SERVICE_UNIT" "$TARVO_HOST")"
  begin_staging
  unit=$(unit_file_text "$SERVICE_NAME" "$SERVICE_DIR" "$SERVICE_DIR/${SERVICE_FILE_NAMES[0]}" "${SERVICE_ARGS[@]}")
  for index in "${!SERVICE_FILE_NAMES[@]}"; do
    placed+=("${SERVICE_FILE_MODES[index]}" "${SERVICE_FILE_NAMES[index]}")
  done
  stage_files || status=$?
  if [ "$status" -eq 0 ]; then
    target_program_as_root install.sh "$SERVICE_STAGE" "$SERVICE_DIR" "$UNIT_PATH" "$SERVICE_UNIT" \
      "$SERVICE_VERB" "$unit" "${placed[@]}" || status=$?
  fi
  target_program stage.sh clear "$SERVICE_STAGE" "$SERVICE_DESTDIR" || :
  if [ "$status" -eq 0 ]; then
    if [ "${FACTS[manifest]:-}" = yes ]; then STATUS_RECORD_OUTCOME=reinstalled; else STATUS_RECORD_OUTCOME=installed; fi
  fi
  return "$status"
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

remove_on_target() {
  transport_connect
  read_facts "$UNIT_PATH" "$MANIFEST_PATH" "$SERVICE_UNIT"
  require_systemd
  if [ "${FACTS[manifest]:-}" != yes ]; then
    if [ "${FACTS[unit]:-}" = yes ]; then
      say "$TEXT_FOREIGN_UNIT" "$SERVICE_UNIT" "$TARVO_HOST"
      STATUS_RECORD_OUTCOME=foreign
    else
      say "$TEXT_ABSENT" "$SERVICE_UNIT" "$TARVO_HOST"
      STATUS_RECORD_OUTCOME=absent
    fi
    return 0
  fi
  target_program_as_root remove.sh "$SERVICE_DIR" "$UNIT_PATH" "$SERVICE_UNIT" || return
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
