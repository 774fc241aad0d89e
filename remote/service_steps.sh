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

readonly TEXT_NO_SYSTEMD="%s does not run systemd; the service cannot be installed or removed there"
require_systemd() {
  [ "${FACTS[systemd]:-}" = yes ] || fail "$EXIT_NO_SYSTEMD" "$(say "$TEXT_NO_SYSTEMD" "$TARVO_HOST")"
}
