# shellcheck shell=bash
# The SERVICE_* and REBOOT_* variables set here are this file's results,
# read by Varnholt.sh.
# shellcheck disable=SC2034
# The parameters of the service runs (sourced by Varnholt.sh): read from the
# TARVO_ values and the settings, checked before anything runs, and left in
# the SERVICE_* and REBOOT_* variables. A value that fails its check ends the
# run with a message and its exit code.

readonly SERVICE_SUFFIX=.service
# systemd's unit name characters ("@" aside: a template needs an instance);
# no leading "." or "-", so the name is also a plain directory name and
# never taken for an option.
readonly SERVICE_NAME_PATTERN='^[A-Za-z0-9:_][A-Za-z0-9:_.-]*$'
readonly SERVICE_NAME_MAX=247   # 255 for the unit name, ".service" included
# The verbs of an install run: "install" places and enables only; the others
# are systemctl's verbs that act on the one unit and end by themselves (an
# allow-list: "edit" would wait for an editor as root, "isolate" or
# "reboot" act on the whole machine).
readonly SERVICE_VERBS=" install start stop restart try-restart reload reload-or-restart try-reload-or-restart enable reenable "
readonly SAFE_PATH_PATTERN='^(/[A-Za-z0-9_.-]+)+$'
readonly MANIFEST_NAME=.manifest
readonly REBOOT_ARGS_PATTERN='^ -r \+(now|[0-9]{1,8}) (.*) $'

readonly TEXT_BAD_SERVICE_NAME="'%s' is not a valid systemd unit name"
readonly TEXT_BAD_VERB="'%s' is not one of the verbs for one service:%s"
readonly TEXT_BAD_SETTING="%s='%s' must be an absolute path of letters, digits, '.', '_' and '-'"
readonly TEXT_NO_FILE="%s is not a readable file"
readonly TEXT_BAD_FILE_NAME="'%s': file names with control characters, or named %s, cannot be installed"
readonly TEXT_DUPLICATE_FILE="two different files are named '%s'"
readonly TEXT_BAD_ARG_COUNT="TARVO_NSERVICE_ARGS='%s' does not match the %s words of TARVO_SVCARG"
readonly TEXT_BAD_SKIP="TARVO_SKIPHOST='%s' is not a number"
readonly TEXT_BAD_REBOOT_ARGS="TARVO_REBOOTARGS is not ' -r +MINUTES MESSAGE ' or ' -r +now MESSAGE '"
readonly TEXT_BAD_MESSAGE="the reboot message holds control characters"

safe_path_setting() {
  local name=$1 value=$2
  [[ $value =~ $SAFE_PATH_PATTERN && /$value/ != */../* && /$value/ != */./* ]] ||
    fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_BAD_SETTING" "$name" "$value")"
}

# SERVICE_NAME, SERVICE_UNIT, SERVICE_DIR, UNIT_PATH, MANIFEST_PATH.
read_service_name() {
  local name=${TARVO_SERVICE_NAME:-}
  name=${name%"$SERVICE_SUFFIX"}
  [[ $name =~ $SERVICE_NAME_PATTERN && ${#name} -le $SERVICE_NAME_MAX ]] ||
    fail "$EXIT_INVALID_SERVICE_NAME" "$(say "$TEXT_BAD_SERVICE_NAME" "${TARVO_SERVICE_NAME:-}")"
  local root=${KESTRID_SERVICE_ROOT:-/opt/tarvo} unit_dir=${KESTRID_UNIT_DIR:-/etc/systemd/system}
  safe_path_setting KESTRID_SERVICE_ROOT "$root"
  safe_path_setting KESTRID_UNIT_DIR "$unit_dir"
  SERVICE_NAME=$name
  SERVICE_UNIT=$name$SERVICE_SUFFIX
  SERVICE_DIR=$root/$name
  UNIT_PATH=$unit_dir/$SERVICE_UNIT
  MANIFEST_PATH=$SERVICE_DIR/$MANIFEST_NAME
}

read_verb() {
  local verb=${TARVO_SERVICE_CONTROL:-}
  [[ $verb != *[[:space:]]* && $SERVICE_VERBS == *" $verb "* ]] ||
    fail "$EXIT_INVALID_SERVICE_NAME" "$(say "$TEXT_BAD_VERB" "$verb" "${SERVICE_VERBS% }")"
  SERVICE_VERB=$verb
}

# A number other than 0 skips the target; empty or 0 installs.
read_skip_flag() {
  local flag=${TARVO_SKIPHOST:-}
  flag=${flag//[[:space:]]/}
  [[ -z $flag || $flag =~ ^[+-]?[0-9]+$ ]] || fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_BAD_SKIP" "$TARVO_SKIPHOST")"
  SERVICE_SKIPPED=false
  [[ -z $flag || $((10#${flag#[+-]})) -eq 0 ]] || SERVICE_SKIPPED=true
}

# SERVICE_ARGS: the words of TARVO_SVCARG, each ended by one blank (so an
# empty word is an empty argument), as many as TARVO_NSERVICE_ARGS says.
read_service_args() {
  local rest=${TARVO_SVCARG:-} count=${TARVO_NSERVICE_ARGS:-}
  SERVICE_ARGS=()
  while [[ $rest == *' '* ]]; do
    SERVICE_ARGS+=("${rest%%' '*}")
    rest=${rest#*' '}
  done
  [[ -z $rest && $count =~ ^[0-9]+$ && $((10#$count)) -eq ${#SERVICE_ARGS[@]} ]] ||
    fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_BAD_ARG_COUNT" "$count" "${#SERVICE_ARGS[@]}")"
}

# SERVICE_FILES (local paths), SERVICE_FILE_NAMES (their names on the
# target), SERVICE_FILE_MODES (their modes there: the station's, no wider
# than 0755, the executable runnable by its owner) and SERVICE_FILE_SIZES
# (bytes, as the session sends them): the executable
# first, then TARVO_ADDFILES; relative paths are
# the agent's working directory's. The agent keeps the files of every
# earlier request in TARVO_ADDFILES, so a path named again is taken once;
# two paths with one name are refused.
read_service_files() {
  local path name
  local -A seen=()
  local -a paths=()
  read -r -a paths <<<"${TARVO_ADDFILES:-}"
  paths=("${TARVO_SERVICE_EXE:-}" "${paths[@]}")
  SERVICE_FILES=()
  SERVICE_FILE_NAMES=()
  for path in "${paths[@]}"; do
    [[ -f $path && -r $path ]] || fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_NO_FILE" "${path:-(no executable)}")"
    name=${path##*/}
    [[ $name != *[[:cntrl:]]* && $name != "$MANIFEST_NAME" ]] ||
      fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_BAD_FILE_NAME" "$name" "$MANIFEST_NAME")"
    [[ ${seen[$name]:-} != "$path" ]] || continue
    [[ -z ${seen[$name]:-} ]] || fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_DUPLICATE_FILE" "$name")"
    seen[$name]=$path
    SERVICE_FILES+=("$path")
    SERVICE_FILE_NAMES+=("$name")
  done
  read_file_modes
}

# SERVICE_FILE_MODES and SERVICE_FILE_SIZES of SERVICE_FILES: one stat for
# all of them, each file on a descriptor of its own (no path of the request
# in a command line); the first is the executable.
read_file_modes() {
  local index fd mode size
  local -a fds=() lines=()
  for index in "${!SERVICE_FILES[@]}"; do
    exec {fd}<"${SERVICE_FILES[index]}" || fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_NO_FILE" "${SERVICE_FILES[index]}")"
    fds+=("$fd")
  done
  mapfile -t lines < <(stat -L -c '%a %s' -- "${fds[@]/#//dev/fd/}" 2>/dev/null || :)
  for fd in "${fds[@]}"; do
    exec {fd}<&-
  done
  SERVICE_FILE_MODES=()
  SERVICE_FILE_SIZES=()
  for index in "${!SERVICE_FILES[@]}"; do
    [[ ${lines[index]:-} =~ ^([0-7]+)\ ([0-9]+)$ ]] || fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_NO_FILE" "${SERVICE_FILES[index]}")"
    mode=$((8#${BASH_REMATCH[1]} & 8#755))
    size=${BASH_REMATCH[2]}
    [ "$index" -ne 0 ] || mode=$((mode | 8#100))
    printf -v 'SERVICE_FILE_MODES[index]' '%04o' "$mode"
    SERVICE_FILE_SIZES[index]=$size
  done
}

# SERVICE_DESTDIR: where each run makes its own staging directory.
read_destdir() {
  SERVICE_DESTDIR=${TARVO_DESTDIR:-/tmp/tarvo}
  safe_path_setting TARVO_DESTDIR "$SERVICE_DESTDIR"
}

# REBOOT_WHEN ("now" or "+MINUTES", as shutdown takes it) and REBOOT_MESSAGE
# (the request's line end dropped) from TARVO_REBOOTARGS.
read_reboot_args() {
  [[ ${TARVO_REBOOTARGS:-} =~ $REBOOT_ARGS_PATTERN ]] || fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_BAD_REBOOT_ARGS")"
  local delay=${BASH_REMATCH[1]} message=${BASH_REMATCH[2]}
  message=${message%$'\n'}
  message=${message%$'\r'}
  [[ $message != *[[:cntrl:]]* ]] || fail "$EXIT_BAD_PARAMETERS" "$(say "$TEXT_BAD_MESSAGE")"
  if [[ $delay == now ]]; then
    REBOOT_WHEN=now
    REBOOT_MINUTES=0
  else
    REBOOT_MINUTES=$((10#$delay))
    REBOOT_WHEN=+$REBOOT_MINUTES
  fi
  REBOOT_MESSAGE=$message
}
