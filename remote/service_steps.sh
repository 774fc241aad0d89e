# shellcheck shell=bash
# Its constants are for the files that source it; the EXIT_ codes and fail
# are transport.sh's, sourced before it.
# shellcheck disable=SC2034,SC2153
# The steps of the service runs on a target (sourced by Varnholt.sh, used by
# its runs and by reboot_watch.sh): the output texts, the target programs of
# target/ run as the login user or as root, and the target's facts.

readonly TARGET_DIR=${BASH_SOURCE[0]%/*}/target
readonly BOOT_ID_PATTERN='^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'

say() {
  local format=$1
  shift
  # shellcheck disable=SC2059  # the formats are this file's constants
  printf "$format\n" "$@"
}

# The status of a remote step: the target programs end with 0, 7 (failed)
# or 10 (privilege refused); anything else (the shell's own 1, 2, 127) is a
# failed step too. The transport ends the script itself when the
# connection fails or a step takes too long.
step_status() {
  case $1 in
    0 | "$EXIT_PRIVILEGE_REFUSED") return "$1" ;;
    *) return "$EXIT_REMOTE_FAILED" ;;
  esac
}

# target_program FILE ARG...: runs target/FILE on the target as the login user.
target_program() {
  local program status=0
  program=$(<"$TARGET_DIR/$1")
  shift
  remote_sh "$program" "$@" || status=$?
  step_status "$status"
}

# target_program_as_root FILE ARG...: the same as root (target/privileged.sh).
# Its input is the password line, then the program with its arguments: it
# reaches sudo and `sh -s` on their standard input, never a command line.
# The program is one brace group, which sh reads whole before running it
# with its input closed.
target_program_as_root() {
  local wrapper program arguments status=0
  wrapper=$(<"$TARGET_DIR/privileged.sh")
  program=$(<"$TARGET_DIR/$1")
  shift
  transport_sh_quote arguments "$@"
  program="{"$'\n'"set -- $arguments"$'\n'"$program"$'\n'"} </dev/null"
  { transport_password; printf '%s\n' "$program"; } | remote_sh "$wrapper" || status=$?
  step_status "$status"
}

# Reads the target's facts (target/facts.sh) into FACTS.
declare -A FACTS=()
read_facts() {
  local output line
  output=$(target_program facts.sh "$@") || return
  FACTS=()
  while IFS= read -r line; do
    FACTS[${line%%=*}]=${line#*=}
  done <<<"$output"
}

# ---- the install's and the removal's one session ----------------------------

# SESSION_PROGRAM: the program of a service run's one session
# (target/session.sh, after the lock function, target/facts.sh but its
# last line, which runs it, and target/stage.sh).
SESSION_PROGRAM=
session_program() {
  local facts
  facts=$(<"$TARGET_DIR/facts.sh")
  [[ $facts == *$'\n''facts_main "$@"' ]] || fail "$EXIT_REMOTE_FAILED" "internal: target/facts.sh does not end in its main"
  SESSION_PROGRAM="$REMOTE_LOCK_FUNCTION"$'\n'"${facts%$'\n'*}"$'\n'"$(<"$TARGET_DIR/stage.sh")"$'\n'"$(<"$TARGET_DIR/session.sh")"
}

# session_root_program VARIABLE FILE stage|- ARG...: into VARIABLE the root
# program target/FILE with its arguments, as target/privileged.sh takes it
# after the password line: one brace group, read whole before it runs with
# its input closed. With "stage" the first argument is the staging
# directory, STAGE, which the session sets before it.
session_root_program() {
  local into=$1 program first='' arguments
  program=$(<"$TARGET_DIR/$2")
  # shellcheck disable=SC2016 # expanded by the target's shell
  [ "$3" != stage ] || first='"$STAGE" '
  shift 3
  transport_sh_quote arguments "$@"
  printf -v "$into" '%s' "{"$'\n'"set -- $first$arguments"$'\n'"$program"$'\n'"} </dev/null"
}

# session_start RUN ROOT_PROGRAM ARG...: the session of the install or the
# removal (target/session.sh) up to its facts, read into FACTS. A failure
# ends the run, with the status of the step.
session_start() {
  local run=$1 root=$2 line word
  local -a words=()
  shift 2
  session_program
  transport_steps_start "$SESSION_PROGRAM" "$run" "$TRANSPORT_LOCK_WAIT" "$UNIT_PATH" "$MANIFEST_PATH" \
    "$SERVICE_UNIT" "$(<"$TARGET_DIR/privileged.sh")" "$root" "$@"
  transport_steps_line line || return
  read -r -a words <<<"$line"
  if [ "${words[0]:-}" != facts ]; then
    transport_steps_stop
    fail "$EXIT_REMOTE_FAILED" "no facts of the service from $TARVO_HOST"
  fi
  FACTS=()
  # Only the forms facts.sh gives: a target's other words are not facts.
  for word in "${words[@]:1}"; do
    [[ ! $word =~ ^([a-z_]+)=([a-z0-9-]*)$ ]] || FACTS[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
  done
}

# The session of a run that does not go on, then the run's end with CODE
# and TEXT.
session_fail() {
  transport_steps_stop
  fail "$@"
}

readonly TEXT_NO_SYSTEMD="%s does not run systemd; the service cannot be installed or removed there"
