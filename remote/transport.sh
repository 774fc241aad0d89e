# The transport that quilm0.sh and Varnholt.sh share (sourced, never run):
# one OpenSSH connection per run to the target named by TARVO_HOST, as
# TARVO_USER with the password of TARVO_PWD (empty: the agent user's own
# keys), host keys checked against the suite's own known-hosts file, connect
# and command time bounded, the exit codes that the parent receives, and the
# per-target lock. Sourcing it defines constants and functions only; a script
# calls transport_begin first of all.
#
# Flow of a run: transport_begin (password out of the environment, names
# checked, state directory, cleanup trap) -> with_target_lock ... -> either
# remote_sh_single PROGRAM ARGS... (a run with one remote step: one login,
# one session that also checks the target's kind) or transport_connect (the
# one login: a ControlMaster whose first session asks the target's kind) and
# remote_sh PROGRAM ARGS... (sessions over it) -> the trap closes the
# connection on every way out.
#
# The password travels only through an anonymous pipe to `sshpass -d`; it is
# never on a command line, in the remote command, in a file or in the output.
# The remote command of every session is one constant; programs and their
# arguments travel on the session's standard input (see linux_remote_sh).
# shellcheck shell=bash
# The constants are for the scripts that source this file:
# shellcheck disable=SC2034

# Each run's status record, for the console (begun in transport_begin,
# written at the end of transport_cleanup; only when KESTRID_STATUS_DIR is set).
# shellcheck source-path=SCRIPTDIR source=status_record.sh
. "${BASH_SOURCE[0]%/*}/status_record.sh"

# Exit codes: the scripts' contract with the parent, which receives them
# unchanged. 1 is bash's own: an unexpected internal failure (set -e).
readonly EXIT_OK=0
readonly EXIT_BAD_PARAMETERS=2       # refused before ssh runs
readonly EXIT_UNREACHABLE=3          # no route, refused, connect timeout, connection lost
readonly EXIT_AUTH_REFUSED=4         # wrong password, key not accepted
readonly EXIT_HOST_KEY_CHANGED=5     # the target's key differs from the recorded one
readonly EXIT_UNSUPPORTED_TARGET=6   # not a Linux host with a POSIX shell
readonly EXIT_REMOTE_FAILED=7        # a remote step failed (incl. an unsafe /tmp/tarvo)
readonly EXIT_RESULT_MISSING=8       # the expected result did not come back
readonly EXIT_TIMED_OUT=9            # a time limit was exceeded
readonly EXIT_PRIVILEGE_REFUSED=10   # sudo refused
readonly EXIT_NO_SYSTEMD=11          # the target has no systemd
readonly EXIT_INVALID_SERVICE_NAME=12
readonly EXIT_SHUTDOWN_IN_PROGRESS=77

readonly TRANSPORT_NAME=${0##*/}
readonly TRANSPORT_LOCAL_NAMES=(127.0.0.1 ::1 localhost)
readonly TRANSPORT_DEFAULT_CONNECT_TIMEOUT=10
readonly TRANSPORT_DEFAULT_COMMAND_TIMEOUT=120
# Grace after a time limit before the child is killed outright.
readonly TRANSPORT_KILL_AFTER=3

# Kinds of target, tried in order on the answer to the probe. Each kind K has
# K_answers_probe ANSWER and K_remote_sh PROGRAM ARGS...; only Linux so far.
readonly TRANSPORT_TARGET_KINDS=(linux)
# Asked at first contact; harmless in any shell (cmd and PowerShell just fail).
readonly TRANSPORT_PROBE_COMMAND='uname -s'

# Set by transport_begin / transport_connect.
TRANSPORT_PASSWORD=
TRANSPORT_STATE_DIR=
TRANSPORT_KNOWN_HOSTS=
TRANSPORT_CONNECT_TIMEOUT=
TRANSPORT_COMMAND_TIMEOUT=
TRANSPORT_PRIVATE_DIR=
TRANSPORT_CONTROL_SOCKET=
TRANSPORT_SSH_OPTIONS=()
# Options a script puts before the transport's own (ssh takes the first value).
TRANSPORT_SSH_EXTRA_OPTIONS=()
TRANSPORT_TARGET_KIND=
TRANSPORT_CONNECTED=
TRANSPORT_CHILD=
TRANSPORT_LOCK_FD=
TRANSPORT_REMOVE_AT_EXIT=()

# ---- beginning and ending ------------------------------------------------------

# Must run first: nothing the script starts may inherit the password.
transport_begin() {
  TRANSPORT_PASSWORD=${TARVO_PWD-}
  unset TARVO_PWD
  # A field that stands for "no password" where the protocol cannot carry an empty one.
  [ -z "${KESTRID_KEYS_WORD-}" ] || [ "$TRANSPORT_PASSWORD" != "$KESTRID_KEYS_WORD" ] || TRANSPORT_PASSWORD=
  # The agent never writes to a script's standard input, nor closes it.
  exec </dev/null
  status_record_begin
  trap transport_cleanup EXIT
  trap 'transport_on_signal TERM 15' TERM
  trap 'transport_on_signal INT 2' INT
  trap 'transport_on_signal HUP 1' HUP
  transport_check_name host "${TARVO_HOST-}"
  [ -n "$TARVO_HOST" ] || fail "$EXIT_BAD_PARAMETERS" "no target host given (TARVO_HOST)"
  transport_check_name user "${TARVO_USER-}"
  transport_read_settings
  transport_prepare_state_dir
  TRANSPORT_PRIVATE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrid.XXXXXXXX") ||
    fail "$EXIT_REMOTE_FAILED" "cannot make a private temporary directory"
  TRANSPORT_CONTROL_SOCKET=$TRANSPORT_PRIVATE_DIR/control
}

# A host or user name is a value, never an option or several words.
transport_check_name() {
  local what=$1 value=$2
  case $value in
    -*) fail "$EXIT_BAD_PARAMETERS" "refused $what name beginning with \"-\"" ;;
    *[[:space:][:cntrl:]]*) fail "$EXIT_BAD_PARAMETERS" "refused $what name holding blanks or control characters" ;;
  esac
  if [ "$what" = host ] && [[ -n $value && ! $value =~ ^[A-Za-z0-9._:%-]*[A-Za-z0-9][A-Za-z0-9._:%-]*$ ]]; then
    fail "$EXIT_BAD_PARAMETERS" "refused host name: only letters, digits and . _ : % - are allowed"
  fi
}

transport_read_settings() {
  TRANSPORT_CONNECT_TIMEOUT=$(transport_seconds KESTRID_CONNECT_TIMEOUT "$TRANSPORT_DEFAULT_CONNECT_TIMEOUT")
  TRANSPORT_COMMAND_TIMEOUT=$(transport_seconds KESTRID_COMMAND_TIMEOUT "$TRANSPORT_DEFAULT_COMMAND_TIMEOUT")
  if [ -n "${KESTRID_STATE_DIR-}" ]; then
    TRANSPORT_STATE_DIR=$KESTRID_STATE_DIR
  elif [ -n "${XDG_STATE_HOME-}" ]; then
    TRANSPORT_STATE_DIR=$XDG_STATE_HOME/tarvo
  elif [ -n "${HOME-}" ]; then
    TRANSPORT_STATE_DIR=$HOME/.local/state/tarvo
  else
    fail "$EXIT_BAD_PARAMETERS" "no state directory: set KESTRID_STATE_DIR or HOME"
  fi
  TRANSPORT_KNOWN_HOSTS=${KESTRID_KNOWN_HOSTS:-$TRANSPORT_STATE_DIR/known_hosts}
}

# Prints the setting NAME (whole seconds, 1 to 86400) or DEFAULT.
transport_seconds() {
  local name=$1 value=${!1:-$2}
  if [[ ! $value =~ ^[1-9][0-9]{0,4}$ ]] || [ "$value" -gt 86400 ]; then
    fail "$EXIT_BAD_PARAMETERS" "$name must be whole seconds between 1 and 86400"
  fi
  echo "$value"
}

# The state directory is the suite's own: owner-only, no link, ours.
transport_prepare_state_dir() {
  local dir=$TRANSPORT_STATE_DIR
  if [ ! -d "$dir/locks" ]; then
    mkdir -p -- "$dir/locks" 2>/dev/null || fail "$EXIT_BAD_PARAMETERS" "cannot create the state directory $dir"
    chmod 700 -- "$dir" "$dir/locks"
  fi
  if [ -L "$dir" ] || [ ! -O "$dir" ] || [ -L "$dir/locks" ] || [ ! -O "$dir/locks" ]; then
    fail "$EXIT_BAD_PARAMETERS" "the state directory $dir is a link or not this user's"
  fi
}

# Files a script wants gone however it ends (e.g. a half-written result).
transport_remove_at_exit() {
  TRANSPORT_REMOVE_AT_EXIT+=("$1")
}

transport_cleanup() {
  local status=$?
  trap - EXIT
  transport_end_child
  transport_disconnect
  local file
  for file in "${TRANSPORT_REMOVE_AT_EXIT[@]}"; do
    [ ! -e "$file" ] || rm -f -- "$file"
  done
  [ -z "$TRANSPORT_PRIVATE_DIR" ] || rm -rf -- "$TRANSPORT_PRIVATE_DIR"
  status_record_write "$status" || true
  exit "$status"
}

transport_on_signal() {
  local name=$1 number=$2
  echo "$TRANSPORT_NAME: ended by SIG$name" >&2
  trap - "$name"
  (exit $((128 + number)))
  transport_cleanup
}

fail() {
  local code=$1
  shift
  echo "$TRANSPORT_NAME: $*" >&2
  exit "$code"
}

# ---- children: bounded in time, ended when the script is ----------------------

# Waits for the background child PID; a trapped signal interrupts the wait.
transport_wait_child() {
  local status=0
  TRANSPORT_CHILD=$1
  wait "$1" || status=$?
  TRANSPORT_CHILD=
  return "$status"
}

transport_end_child() {
  [ -n "$TRANSPORT_CHILD" ] || return 0
  # The child is timeout(1), which passes the signal on to ssh.
  kill -TERM "$TRANSPORT_CHILD" 2>/dev/null || true
  wait "$TRANSPORT_CHILD" 2>/dev/null || true
  TRANSPORT_CHILD=
}

# ---- the local machine -----------------------------------------------------------

transport_is_local() {
  local name
  for name in "${TRANSPORT_LOCAL_NAMES[@]}"; do
    [ "${TARVO_HOST,,}" != "$name" ] || return 0
  done
  return 1
}

# The password, for a `sudo -S` on the target's standard input.
transport_password() {
  printf '%s\n' "$TRANSPORT_PASSWORD"
}

# ---- the per-target lock -----------------------------------------------------------

# Runs CMD... while holding the target's lock, so that runs against one target
# (which share its /tmp/tarvo) never overlap. Waits at most as long as a run.
with_target_lock() {
  local key wait_seconds
  if transport_is_local; then key=local; else key=${TARVO_HOST,,}; fi
  wait_seconds=$((TRANSPORT_COMMAND_TIMEOUT + 3 * TRANSPORT_CONNECT_TIMEOUT))
  exec {TRANSPORT_LOCK_FD}>>"$TRANSPORT_STATE_DIR/locks/$key.lock"
  flock -w "$wait_seconds" "$TRANSPORT_LOCK_FD" <&- &
  transport_wait_child "$!" || fail "$EXIT_TIMED_OUT" "another run against $TARVO_HOST did not end within $wait_seconds s"
  "$@"
  exec {TRANSPORT_LOCK_FD}>&-
  TRANSPORT_LOCK_FD=
}

# ---- the connection ------------------------------------------------------------------

transport_build_ssh_options() {
  local alive=$(((TRANSPORT_CONNECT_TIMEOUT + 1) / 2))
  TRANSPORT_SSH_OPTIONS=("${TRANSPORT_SSH_EXTRA_OPTIONS[@]}")
  [ -z "${KESTRID_SSH_CONFIG-}" ] || TRANSPORT_SSH_OPTIONS+=(-F "$KESTRID_SSH_CONFIG")
  TRANSPORT_SSH_OPTIONS+=(
    -T
    -o "ControlPath=$TRANSPORT_CONTROL_SOCKET"
    -o "UserKnownHostsFile=$TRANSPORT_KNOWN_HOSTS"
    -o GlobalKnownHostsFile=/dev/null
    -o StrictHostKeyChecking=accept-new
    -o UpdateHostKeys=no
    -o CheckHostIP=no
    -o "ConnectTimeout=$TRANSPORT_CONNECT_TIMEOUT"
    -o "ServerAliveInterval=$alive"
    -o ServerAliveCountMax=2
    -o LogLevel=ERROR
    -o ForwardAgent=no
    -o ForwardX11=no
    -o ClearAllForwardings=yes
    -o PermitLocalCommand=no)
  [ -z "${TARVO_USER-}" ] || TRANSPORT_SSH_OPTIONS+=(-l "$TARVO_USER")
}

# Opens the run's one connection and learns the target's kind. The master's
# own first session is the probe, so this costs one login.
transport_connect() {
  local status=0 answer
  transport_build_ssh_options
  local master=(
    -o ControlMaster=yes
    # Outlives any pause between steps, and ends by itself should the script
    # be killed without its trap.
    -o "ControlPersist=$((TRANSPORT_COMMAND_TIMEOUT + TRANSPORT_CONNECT_TIMEOUT))")
  transport_login "$((3 * TRANSPORT_CONNECT_TIMEOUT))" "${master[@]}" -- "$TARVO_HOST" "$TRANSPORT_PROBE_COMMAND" \
    >"$TRANSPORT_PRIVATE_DIR/probe.out" 2>"$TRANSPORT_PRIVATE_DIR/probe.err" &
  transport_wait_child "$!" || status=$?
  [ ! -S "$TRANSPORT_CONTROL_SOCKET" ] || TRANSPORT_CONNECTED=yes
  transport_check_connect_status "$status" "$TRANSPORT_PRIVATE_DIR/probe.err"
  IFS= read -r answer <"$TRANSPORT_PRIVATE_DIR/probe.out" || true
  transport_find_kind "$status" "${answer%$'\r'}"
}

# An ssh that logs in: with the password through sshpass's anonymous pipe,
# or with the agent user's keys. SECONDS bounds it; the rest are ssh's.
transport_login() {
  local seconds=$1
  shift
  if [ -n "$TRANSPORT_PASSWORD" ]; then
    exec timeout -k "$TRANSPORT_KILL_AFTER" "$seconds" sshpass -d 3 ssh "${TRANSPORT_SSH_OPTIONS[@]}" \
      -o BatchMode=no -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 \
      -o "PreferredAuthentications=password,keyboard-interactive" "$@" 3< <(transport_password)
  fi
  exec timeout -k "$TRANSPORT_KILL_AFTER" "$seconds" ssh "${TRANSPORT_SSH_OPTIONS[@]}" -o BatchMode=yes "$@"
}

# Fails with the code that ssh's (or sshpass's) failure STATUS stands for.
transport_check_connect_status() {
  local status=$1 errors=$2
  case $status in
    124 | 137) fail "$EXIT_TIMED_OUT" "no answer from $TARVO_HOST within $((3 * TRANSPORT_CONNECT_TIMEOUT)) s" ;;
    5) [ -z "$TRANSPORT_PASSWORD" ] || fail "$EXIT_AUTH_REFUSED" "$TARVO_HOST refused the login of ${TARVO_USER:-this user}" ;;
    6 | 7) [ -z "$TRANSPORT_PASSWORD" ] || transport_fail_host_key ;;
    255) transport_fail_ssh "$errors" ;;
  esac
  return 0
}

transport_fail_host_key() {
  fail "$EXIT_HOST_KEY_CHANGED" "the host key of $TARVO_HOST differs from the one recorded in $TRANSPORT_KNOWN_HOSTS; refused (if the target was really reinstalled, remove its line there)"
}

# ssh itself failed (status 255): which way, from its message.
transport_fail_ssh() {
  local errors=$1
  [ ! -s "$errors" ] || cat -- "$errors" >&2
  if grep -qE 'REMOTE HOST IDENTIFICATION HAS CHANGED|Host key verification failed|Host key for .* has changed' "$errors"; then
    transport_fail_host_key
  elif grep -qE 'Permission denied|Too many authentication failures|No more authentication methods' "$errors"; then
    fail "$EXIT_AUTH_REFUSED" "$TARVO_HOST refused the login of ${TARVO_USER:-this user}"
  fi
  fail "$EXIT_UNREACHABLE" "cannot reach $TARVO_HOST over SSH"
}

transport_find_kind() {
  local status=$1 answer=$2 kind
  if [ "$status" -eq 0 ]; then
    for kind in "${TRANSPORT_TARGET_KINDS[@]}"; do
      if "${kind}_answers_probe" "$answer"; then
        TRANSPORT_TARGET_KIND=$kind
        return 0
      fi
    done
  fi
  transport_fail_unsupported "$status" "$answer"
}

transport_fail_unsupported() {
  local status=$1 answer=${2//[[:cntrl:]]/}
  fail "$EXIT_UNSUPPORTED_TARGET" "unsupported target: $TARVO_HOST does not answer as a Linux host with a POSIX shell (answer: \"${answer:0:80}\", status $status); nothing was done there"
}

# The connection outlives the script: the cleanup leaves it open.
transport_keep_connection() {
  TRANSPORT_CONNECTED=
}

transport_disconnect() {
  [ -n "$TRANSPORT_CONNECTED" ] || return 0
  TRANSPORT_CONNECTED=
  ssh "${TRANSPORT_SSH_OPTIONS[@]}" -O exit -- "$TARVO_HOST" >/dev/null 2>&1 || true
}

# ---- sessions ----------------------------------------------------------------------------

# Runs the POSIX sh PROGRAM on the target with ARGs as its positional
# parameters; its standard input follows the program on the session's input,
# its output is the caller's. Gives the program's exit status; a session over
# the time limit gives EXIT_TIMED_OUT, a lost connection EXIT_UNREACHABLE.
remote_sh() {
  [ -n "$TRANSPORT_TARGET_KIND" ] || fail "$EXIT_REMOTE_FAILED" "internal: remote_sh before transport_connect"
  "${TRANSPORT_TARGET_KIND}_remote_sh" "$@"
}

# The run's only remote step, in a connection of its own: one login, one
# session, which first checks that the target is Linux (its marker line on
# the session's standard error) and then runs PROGRAM as remote_sh does.
# Cheaper than transport_connect + remote_sh by a session and a master.
remote_sh_single() {
  local status=0 errors=$TRANSPORT_PRIVATE_DIR/single.err
  transport_build_ssh_options
  linux_program_input "$@" <&0 |
    transport_login "$((3 * TRANSPORT_CONNECT_TIMEOUT + TRANSPORT_COMMAND_TIMEOUT))" \
      -o ControlMaster=no -o ControlPath=none -- "$TARVO_HOST" "$LINUX_FIRST_SESSION_COMMAND" 2>"$errors" &
  transport_wait_child "$!" || status=$?
  if ! transport_relay_remote_errors "$errors"; then
    transport_check_connect_status "$status" "$errors"
    transport_fail_unsupported "$status" "$(transport_first_line "$errors")"
  fi
  TRANSPORT_TARGET_KIND=linux
  case $status in
    124 | 137) fail "$EXIT_TIMED_OUT" "the run on $TARVO_HOST took longer than its time limit" ;;
    255) fail "$EXIT_UNREACHABLE" "lost the connection to $TARVO_HOST" ;;
  esac
  return "$status"
}

# When the session's standard error holds the kind marker, copies the rest
# of it and is true; otherwise (ssh's own failure) leaves it to the caller.
transport_relay_remote_errors() {
  local line found='' lines=()
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = "$LINUX_KIND_MARKER" ]; then found=yes; else lines+=("$line"); fi
  done <"$1"
  [ -n "$found" ] || return 1
  [ ${#lines[@]} -eq 0 ] || printf '%s\n' "${lines[@]}" >&2
}

transport_first_line() {
  local line=
  IFS= read -r line <"$1" || true
  printf '%s' "$line"
}

# One session through the open connection; stdin, stdout and stderr are the
# caller's, ssh's own messages are kept apart only by their status (255).
transport_session() {
  local status=0
  timeout -k "$TRANSPORT_KILL_AFTER" "$TRANSPORT_COMMAND_TIMEOUT" \
    ssh "${TRANSPORT_SSH_OPTIONS[@]}" -o ControlMaster=no -o BatchMode=yes -- "$TARVO_HOST" "$@" <&0 &
  transport_wait_child "$!" || status=$?
  case $status in
    124 | 137) fail "$EXIT_TIMED_OUT" "a remote step on $TARVO_HOST took longer than $TRANSPORT_COMMAND_TIMEOUT s" ;;
    255) fail "$EXIT_UNREACHABLE" "lost the connection to $TARVO_HOST" ;;
  esac
  return "$status"
}

# POSIX single-quote quoting of each word, blank-separated.
transport_sh_quote() {
  local word quoted=()
  for word in "$@"; do
    quoted+=("'${word//\'/\'\\\'\'}'")
  done
  printf '%s' "${quoted[*]}"
}

# ---- Linux targets ------------------------------------------------------------------------

linux_answers_probe() {
  [ "$1" = Linux ]
}

# The session's constant command reads a length line, then exactly that many
# bytes of program (dd bs=1 never reads past them), and runs it; the rest of
# the input stays for the program. No value reaches a command line.
# shellcheck disable=SC2016 # expanded by the target's shell
readonly LINUX_SESSION_COMMAND='exec sh -c '\''IFS= read -r n && eval "$(dd bs=1 count="$n" 2>/dev/null)"'\'

# The first session of a connection: the kind check (the kernel's own name
# for itself, read without starting a process), its marker, then the same.
readonly LINUX_KIND_MARKER=kestrid-linux-target
# shellcheck disable=SC2016 # expanded by the target's shell
readonly LINUX_FIRST_SESSION_COMMAND='exec sh -c '\''{ read -r k </proc/sys/kernel/ostype && [ "$k" = Linux ]; } 2>/dev/null || exit 1; echo '"$LINUX_KIND_MARKER"' >&2; IFS= read -r n && eval "$(dd bs=1 count="$n" 2>/dev/null)"'\'

linux_remote_sh() {
  linux_program_input "$@" <&0 | transport_session "$LINUX_SESSION_COMMAND"
}

# The session's input: the program's length, the program (its arguments
# set first), then this function's own standard input.
linux_program_input() {
  local program=$1 LC_ALL=C
  shift
  program="set -- $(transport_sh_quote "$@")"$'\n'"$program"$'\n'
  printf '%s\n' "${#program}"
  printf '%s' "$program"
  cat
}

# A POSIX sh function for remote programs: remote_private_dir DIR creates DIR
# owner-only and refuses (status 7) a DIR that is a link or another user's.
# shellcheck disable=SC2016 # expanded by the target's shell
readonly REMOTE_PRIVATE_DIR_FUNCTION='remote_private_dir() {
  (umask 077 && mkdir -p -- "$1") 2>/dev/null || true
  if [ -L "$1" ] || [ ! -d "$1" ] || [ -z "$(find "$1" -prune -user "$(id -u)")" ]; then
    echo "refused $1: it is a link, not a directory, or not this user'\''s" >&2
    exit 7
  fi
  chmod 700 -- "$1"
}'
