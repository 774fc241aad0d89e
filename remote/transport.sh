# The transport that quilm0.sh and Varnholt.sh share (sourced, never run):
# OpenSSH sessions to the target named by TARVO_HOST, as TARVO_USER with the
# password of TARVO_PWD (empty: the agent user's own keys), through the
# agent's one master connection to it; host keys checked against the suite's
# own known-hosts file, connect and command time bounded, the exit codes
# that the parent receives, and the locks. Sourcing it defines constants and
# functions only; a script calls transport_take_password (password.sh)
# before it sources this file.
#
# Flow of a run: transport_take_password (before anything forks: the
# password out of the environment) -> transport_begin (names checked, state
# directory, the agent's connection directory, cleanup trap) ->
# with_target_lock ... (or transport_lock_begin, whose wait runs beside the
# run's preparation until its session) -> either remote_sh_single PROGRAM ARGS... (a run
# with one remote step: one session that also checks the target's kind and
# takes the lock on the target) or transport_connect (the target's kind,
# then its lock on the target) and remote_sh PROGRAM ARGS... (both in
# transport_steps.sh, which only a script with several steps sources) ->
# the trap releases the locks and ends the children on every way out.
#
# Connections: one ControlMaster per user@host:port for the agent's life,
# its socket in the agent's own owner-only directory (see
# transport_agent_dir). The first run against a target logs in; every later
# run of the same agent goes through that master. A detached watcher
# (kestrid-discovery watch) closes the agent's masters once the agent is gone.
#
# The password travels only through anonymous pipes (to `sshpass -d`, and to
# `sudo -S` on the target); it is never on a command line, in the remote
# command, in an environment, in a file or in the output. The remote command
# of every session is one constant; programs and their arguments travel on
# the session's standard input (see linux_program_input).
# shellcheck shell=bash
# The constants are for the scripts that source this file:
# shellcheck disable=SC2034

# Each run's status record, for the console (begun in transport_begin,
# written at the end of transport_cleanup; only when KESTRID_STATUS_DIR is set).
# shellcheck source-path=SCRIPTDIR source=status_record.sh
. "${BASH_SOURCE[0]%/*}/status_record.sh"
# shellcheck source-path=SCRIPTDIR source=timeouts.sh
. "${BASH_SOURCE[0]%/*}/timeouts.sh"

# Exit codes: the scripts' contract with the parent, which receives them
# unchanged; remote/README.md holds the one table of their meanings. 1 is
# bash's own: an unexpected internal failure (set -e).
readonly EXIT_OK=0
readonly EXIT_BAD_PARAMETERS=2       # refused before ssh runs (also an unsafe state directory)
readonly EXIT_UNREACHABLE=3          # no route, refused, connect timeout, connection lost
readonly EXIT_AUTH_REFUSED=4         # wrong password, key not accepted
readonly EXIT_HOST_KEY_CHANGED=5     # the target's key differs from the recorded one
readonly EXIT_UNSUPPORTED_TARGET=6   # not a Linux host with a POSIX shell
readonly EXIT_REMOTE_FAILED=7        # a remote step failed (incl. an unsafe /tmp/tarvo)
readonly EXIT_RESULT_MISSING=8       # the expected result did not come back
readonly EXIT_TIMED_OUT=9            # a time limit was exceeded (also: target busy)
readonly EXIT_PRIVILEGE_REFUSED=10   # sudo refused
readonly EXIT_NO_SYSTEMD=11          # the target has no systemd
readonly EXIT_INVALID_SERVICE_NAME=12 # or a control verb not on the allow-list
readonly EXIT_SHUTDOWN_IN_PROGRESS=77

readonly TRANSPORT_NAME=${0##*/}
readonly TRANSPORT_LOCAL_NAMES=(127.0.0.1 ::1 localhost)
# Grace after a time limit before the child is killed outright.
readonly TRANSPORT_KILL_AFTER=3
# Bound of a control request to a master (check, exit): local, no network.
readonly TRANSPORT_CONTROL_SECONDS=5
# The scripts' compiled half: the one check of the names and settings, and
# the watcher of the per-agent directory of the masters' sockets.
readonly TRANSPORT_CHECKER=${BASH_SOURCE[0]%/*}/kestrid-discovery
# What a target sends back (a session's standard error, its output) is outside
# input: of each stream of a session the last 64 KiB are kept (the rest is
# read and dropped: transport_capture), and relayed with its control characters escaped
# (transport_escape), each line cut at TRANSPORT_LINE_BYTES, at most
# TRANSPORT_RELAY_BYTES of each stream a run (remote/README.md says so).
readonly TRANSPORT_LINE_BYTES=512
readonly TRANSPORT_RELAY_BYTES=16384
# The bytes escaped, by value and never by locale: C0 but tab (a line end
# too, within one line), DEL, and C1 (U+0080-U+009F, 0xC2 0x80-0x9F in UTF-8).
readonly TRANSPORT_C0_PATTERN=$'[\x01-\x08\x0a-\x1f\x7f]'
readonly TRANSPORT_C1_PATTERN=$'\xc2[\x80-\x9f]'
readonly TRANSPORT_C0_CODES=(01 02 03 04 05 06 07 08 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 7f)
readonly TRANSPORT_C1_CODES=(80 81 82 83 84 85 86 87 88 89 8a 8b 8c 8d 8e 8f 90 91 92 93 94 95 96 97 98 99 9a 9b 9c 9d 9e 9f)
# The statuses of the lock program on the target (REMOTE_LOCK_FUNCTION).
readonly REMOTE_LOCK_BUSY=75
readonly REMOTE_LOCK_REFUSED=73

# Set by transport_begin / transport_connect.
TRANSPORT_STATE_DIR=
TRANSPORT_LOCK_WAIT=
TRANSPORT_HOST_KEY_CHECKING=
TRANSPORT_AGENT_DIR=
TRANSPORT_MASTER_PERSIST=
TRANSPORT_KNOWN_HOSTS=
TRANSPORT_SSH_LOG_LEVEL=INFO
TRANSPORT_CONNECT_TIMEOUT=
TRANSPORT_COMMAND_TIMEOUT=
TRANSPORT_PRIVATE_DIR=
# Set by a script whose run has one session of steps (transport_steps.sh):
# its private directory, with the session's FIFO, is made with the settings.
TRANSPORT_BEGIN_STEPS=
TRANSPORT_CONTROL_SOCKET=
# yes when a login that the compiled half ran gave a password (transport_taken_login).
TRANSPORT_PASSWORD_GIVEN=
# yes when the master's socket stood as the run began (transport_build_ssh_options).
TRANSPORT_THROUGH_MASTER=
TRANSPORT_PORT=
TRANSPORT_SSH_OPTIONS=()
# Options a script puts before the transport's own (ssh takes the first value).
TRANSPORT_SSH_EXTRA_OPTIONS=()
TRANSPORT_TARGET_KIND=
TRANSPORT_CHILD=
TRANSPORT_LOCK_FD=
# The child that waits for the lock, until the lock is held.
TRANSPORT_LOCK_PID=
TRANSPORT_TARGET_LOCK_FD=
TRANSPORT_TARGET_LOCK_PID=
# The lock session's output, read until it ends when the lock is let go.
TRANSPORT_TARGET_LOCK_REPLY=
TRANSPORT_REMOVE_AT_EXIT=()
# Read-only known-hosts files besides the suite's own (KESTRID_READ_KNOWN_HOSTS).
TRANSPORT_READ_KNOWN_HOSTS=()
# Where ssh writes its own messages during a login (-E): a file the target
# cannot write to, apart from the session's standard error.
TRANSPORT_SSH_LOG=
# The jump host of the target in ssh's configuration (ProxyJump), if any.
TRANSPORT_JUMP=
TRANSPORT_RESOLVED=
TRANSPORT_GIVEN_SOCKET=
TRANSPORT_RESOLVED_PORT=22
# Bytes of target text relayed so far this run, per stream, when the run has
# no private directory to count in (transport_relay).
TRANSPORT_RELAYED_err=0
TRANSPORT_RELAYED_out=0

# ---- beginning and ending ------------------------------------------------------

transport_begin() {
  # The agent never writes to a script's standard input, nor closes it.
  exec </dev/null
  status_record_begin
  trap transport_cleanup EXIT
  trap 'transport_on_signal TERM 15' TERM
  trap 'transport_on_signal INT 2' INT
  trap 'transport_on_signal HUP 1' HUP
  transport_read_settings
  if [ -n "$TRANSPORT_AGENT_DIR" ]; then
    return 0
  fi
  transport_prepare_state_dir
  if transport_is_local; then
    transport_own_dirs "$TRANSPORT_STATE_DIR" "$TRANSPORT_STATE_DIR/locks"
  elif transport_agent_dir; then
    transport_own_dirs "$TRANSPORT_STATE_DIR" "$TRANSPORT_STATE_DIR/locks" "${TRANSPORT_AGENT_DIR%/*}" "$TRANSPORT_AGENT_DIR"
  else
    # An earlier run of this agent checked them, and no one but their owner
    # can have widened them since: the owner checks suffice.
    transport_check_owner "$TRANSPORT_STATE_DIR/locks"
    transport_check_owner "$TRANSPORT_AGENT_DIR"
  fi
}

# The run's private temporary directory (TRANSPORT_PRIVATE_DIR), made on
# first use and removed at the end.
transport_private_dir() {
  [ -z "$TRANSPORT_PRIVATE_DIR" ] || return 0
  TRANSPORT_PRIVATE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrid.XXXXXXXX") ||
    fail "$EXIT_REMOTE_FAILED" "cannot make a private temporary directory"
}

# The names (TARVO_HOST, TARVO_USER) and the settings, checked by the
# compiled half (kestrid-discovery begin), the one place of their rules
# and texts: it says why it refuses, with its code. For a target elsewhere
# it also makes or finds the agent's directory of masters (with the state
# directories, and the watcher where it made it), as the rest of
# transport_begin would, and gives it as TRANSPORT_AGENT_DIR; empty when
# anything there is not as it expects, for transport_begin to look itself.
# A service run that will log in gets ssh's answers of transport_resolve
# from it too.
transport_read_settings() {
  local checked status=0 files agent_dir private_dir port jump socket
  checked=$("$TRANSPORT_CHECKER" begin "$TRANSPORT_NAME" "$PPID" ${TRANSPORT_BEGIN_STEPS:+steps}) || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  {
    read -r TRANSPORT_CONNECT_TIMEOUT
    read -r TRANSPORT_COMMAND_TIMEOUT
    read -r TRANSPORT_LOCK_WAIT
    IFS= read -r TRANSPORT_STATE_DIR
    IFS= read -r TRANSPORT_KNOWN_HOSTS
    read -r TRANSPORT_HOST_KEY_CHECKING
    read -r TRANSPORT_SSH_LOG_LEVEL
    read -r TRANSPORT_MASTER_PERSIST
    read -r files || :
    # The command substitution took the last line ends of empty lines.
    IFS= read -r agent_dir || :
    IFS= read -r private_dir || :
    IFS= read -r port || :
    IFS= read -r jump || :
    IFS= read -r socket || :
  } <<<"$checked"
  read -r -a TRANSPORT_READ_KNOWN_HOSTS <<<"$files"
  if ! transport_is_local && [ -n "$agent_dir" ]; then
    TRANSPORT_AGENT_DIR=$agent_dir
    [ "${socket%/*}" != "$agent_dir" ] || TRANSPORT_GIVEN_SOCKET=$socket
  fi
  TRANSPORT_PRIVATE_DIR=$private_dir
  if [[ $port =~ ^[0-9]+$ ]]; then
    TRANSPORT_RESOLVED=yes
    TRANSPORT_RESOLVED_PORT=$port
    TRANSPORT_JUMP=$jump
  fi
}

# transport_seconds VARIABLE NAME DEFAULT: sets VARIABLE to the setting NAME
# (whole seconds, 1 to 86400) or DEFAULT, as the compiled half checks it.
transport_seconds() {
  local value status=0
  value=$("$TRANSPORT_CHECKER" seconds "$TRANSPORT_NAME" "$2" "$3") || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  printf -v "$1" '%s' "$value"
}

# The state directory is the suite's own: owner-only, no link, ours, and no
# one else may write to it (they could plant host keys or links there).
transport_prepare_state_dir() {
  local dir=$TRANSPORT_STATE_DIR
  if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
    (umask 077 && mkdir -p -- "$dir") 2>/dev/null || fail "$EXIT_BAD_PARAMETERS" "cannot create the state directory $dir"
  fi
  [ -d "$dir/locks" ] || [ -L "$dir/locks" ] || (umask 077 && mkdir -- "$dir/locks" 2>/dev/null) || :
}

transport_check_owner() {
  if [ -L "$1" ] || [ ! -d "$1" ] || [ ! -O "$1" ]; then
    fail "$EXIT_BAD_PARAMETERS" "the state directory's $1 is a link, not a directory or not this user's: refused"
  fi
}

# transport_own_dirs DIR...: refuses a DIR that is not a directory of this
# user, or that others may write to; makes each owner-only. One process for
# all of them, none when they are already so.
transport_own_dirs() {
  local dir line
  local -a loose=()
  for dir in "$@"; do
    transport_check_owner "$dir"
  done
  while IFS= read -r line; do
    case $line in
      open\ *) fail "$EXIT_BAD_PARAMETERS" "the state directory's ${line#open } may be written by other users: refused (make it owner-only, chmod 700, once you have checked what it holds)" ;;
      *) loose+=("${line#loose }") ;;
    esac
  done < <(find "$@" -maxdepth 0 \( -perm /022 -printf 'open %p\n' \) -o \( ! -perm 0700 -printf 'loose %p\n' \))
  [ ${#loose[@]} -eq 0 ] || chmod 700 -- "${loose[@]}"
}

# Files a script wants gone however it ends (e.g. a half-written result).
transport_remove_at_exit() {
  TRANSPORT_REMOVE_AT_EXIT+=("$1")
}

transport_cleanup() {
  local status=$?
  trap - EXIT
  transport_end_child
  transport_unlock_target || :
  local file
  for file in "${TRANSPORT_REMOVE_AT_EXIT[@]}"; do
    [ ! -e "$file" ] || rm -f -- "$file"
  done
  status_record_write "$status" || true
  transport_finish
  exit "$status"
}

# The private directory removed and the status record put in place (or its
# temporary removed): one process, none when there is neither.
transport_finish() {
  local -a record=("${STATUS_RECORD_WRITTEN[@]}")
  [ ${#record[@]} -eq 2 ] || record=(- -)
  [ -n "$TRANSPORT_PRIVATE_DIR" ] || [ "${record[0]}" != - ] || return 0
  "$TRANSPORT_CHECKER" finish "${TRANSPORT_PRIVATE_DIR:--}" "${record[@]}" 2>/dev/null || :
}

transport_on_signal() {
  local name=$1 number=$2
  echo "$TRANSPORT_NAME: ended by SIG$name" >&2
  trap - "$name"
  (exit $((128 + number)))
  transport_cleanup
}

# fail CODE MESSAGE...: the one way a script ends with an error.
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

# The password, for a `sudo -S` on the target's standard input: the
# console's sudo password when it gave one, else the login's.
transport_password() {
  printf '%s\n' "${TRANSPORT_BECOME_PASSWORD:-$TRANSPORT_PASSWORD}"
}

# ---- the per-target lock -----------------------------------------------------------

# Runs CMD... while holding the target's lock on this machine, so that runs
# of this user against one target never overlap. A second run waits as long
# as a run may hold it (KESTRID_LOCK_WAIT), then ends as "target busy".
with_target_lock() {
  transport_lock_begin
  transport_lock_held
  "$@"
  transport_lock_end
}

# Starts the wait for the target's lock (a child, ended with the run) and
# returns at once, so that a run can prepare its session meanwhile; the
# session waits for it (transport_lock_held) before it begins. A service
# run's one session takes it itself (TRANSPORT_BEGIN_STEPS: the steps mode,
# on TRANSPORT_LOCK_FD, before it starts the login): no process here.
transport_lock_begin() {
  local key
  if transport_is_local; then key=local; else key=${TARVO_HOST,,}; fi
  exec {TRANSPORT_LOCK_FD}>>"$TRANSPORT_STATE_DIR/locks/$key.lock"
  [ -z "${TRANSPORT_BEGIN_STEPS-}" ] || return 0
  flock -w "$TRANSPORT_LOCK_WAIT" "$TRANSPORT_LOCK_FD" <&- &
  TRANSPORT_LOCK_PID=$!
  TRANSPORT_CHILD=$!
}

# Returns once the lock is held (at once when it is already, or when the
# run takes none); ends the run as "target busy" when the wait runs out.
transport_lock_held() {
  local pid=$TRANSPORT_LOCK_PID
  [ -n "$pid" ] || return 0
  TRANSPORT_LOCK_PID=
  transport_wait_child "$pid" || transport_fail_busy
}

transport_lock_end() {
  exec {TRANSPORT_LOCK_FD}>&-
  TRANSPORT_LOCK_FD=
}

transport_fail_busy() {
  fail "$EXIT_TIMED_OUT" "target busy: another run against $TARVO_HOST did not end within $TRANSPORT_LOCK_WAIT s (KESTRID_LOCK_WAIT)"
}

# The lock on the target itself (flock on a file of the login user's home),
# for runs that reach one target by two names. A POSIX sh function for
# remote programs, the one place of it (every path that takes the target's
# lock sends it): remote_lock_target SECONDS holds the lock on descriptor 9
# or ends the program, with REMOTE_LOCK_BUSY when another process still
# holds it after SECONDS (transport_check_lock_status gives the run's code
# and reason), and REMOTE_LOCK_REFUSED for a lock file that is not the
# login user's own regular file (a link, another user's). The file is made
# under umask 077, which stays the program's umask; the user's own file at a
# wider mode (as older installs made it) is narrowed to 0600 before the
# lock is taken: a process of another user that opened it before keeps its
# descriptor, and a lock it holds is then "another process holds ...".
# remote_uid sets remote_uid to the shell's effective user id, read by the
# shell itself from the kernel's status of it (the target is Linux), with
# id(1) only where that cannot be read.
# shellcheck disable=SC2016 # expanded by the target's shell
readonly REMOTE_LOCK_FUNCTION='remote_uid() {
  remote_uid=
  while read -r remote_key remote_real remote_effective remote_rest; do
    [ "$remote_key" != Uid: ] || { remote_uid=$remote_effective; break; }
  done 2>/dev/null </proc/self/status || :
  case $remote_uid in "" | *[!0-9]*) remote_uid=$(id -u) ;; esac
}
remote_lock_target() {
  lock=${HOME:-/nonexistent}/.tarvo.lock
  [ -d "${HOME:-/nonexistent}" ] && command -v flock >/dev/null 2>&1 || return 0
  umask 077
  # command: a failed redirection of exec would end a POSIX shell at once.
  remote_uid
  if [ -L "$lock" ] || ! { command exec 9>>"$lock"; } 2>/dev/null || { [ -z "$(find "$lock" -prune -type f -user "$remote_uid" -perm 600 2>/dev/null)" ] &&
    [ -z "$(find "$lock" -prune -type f -user "$remote_uid" -exec chmod 600 {} + -print 2>/dev/null)" ]; }; then
    echo "refused $lock: not this user'\''s own file" >&2
    exit '"$REMOTE_LOCK_REFUSED"'
  fi
  flock -w "$1" 9 || { echo "another process holds the target'\''s lock $lock" >&2; exit '"$REMOTE_LOCK_BUSY"'; }
}'

# Lets the lock on the target go: the lock session's input ends, and so the
# session, which is given TRANSPORT_CONTROL_SECONDS to end (a target that
# keeps it open is left: the session is ended here). Gives its status (0
# when there was none).
transport_unlock_target() {
  local status=0 pid=$TRANSPORT_TARGET_LOCK_PID reply=$TRANSPORT_TARGET_LOCK_REPLY got=0 deadline
  [ -n "$pid" ] || return 0
  TRANSPORT_TARGET_LOCK_PID=
  TRANSPORT_TARGET_LOCK_REPLY=
  exec {TRANSPORT_TARGET_LOCK_FD}>&-
  # Its output ends when the session's ssh (and its timeout) have ended.
  if [ -n "$reply" ]; then
    deadline=$((SECONDS + TRANSPORT_CONTROL_SECONDS))
    while [ "$SECONDS" -le "$deadline" ]; do
      got=0
      IFS= read -r -t 1 -N 4096 _ <&"$reply" || got=$?
      [ "$got" -eq 0 ] || [ "$got" -gt 128 ] || break
    done
    exec {reply}<&-
  fi
  # The child is timeout(1), which passes the signal on to ssh.
  [ "$got" -eq 1 ] || kill -TERM "$pid" 2>/dev/null || :
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

# ---- the agent's connections ----------------------------------------------------------

# The directory of the agent's masters: one per agent (this script's parent,
# known by its pid and start time), owner-only, under $XDG_RUNTIME_DIR when
# that is this user's, else under the state directory. The run that makes it
# starts its watcher, which closes the masters and removes it once the agent
# is gone, however it ends. False when an earlier run made it.
transport_agent_dir() {
  local base start stat
  { read -r stat <"/proc/$PPID/stat"; } 2>/dev/null || fail "$EXIT_REMOTE_FAILED" "cannot read the agent's process"
  read -r -a stat <<<"${stat##*) }"
  start=${stat[19]}
  base=$TRANSPORT_STATE_DIR/run
  if [ -n "${XDG_RUNTIME_DIR-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -O "$XDG_RUNTIME_DIR" ] && [ ! -L "$XDG_RUNTIME_DIR" ] &&
    transport_runtime_dir_private "$start"; then
    base=$XDG_RUNTIME_DIR/kestrid
  fi
  transport_check_owner "$TRANSPORT_STATE_DIR"
  [ -d "$base" ] || [ -L "$base" ] || (umask 077 && mkdir -- "$base" 2>/dev/null) || :
  transport_check_owner "$base"
  TRANSPORT_AGENT_DIR=$base/$PPID.$start
  [ ! -d "$TRANSPORT_AGENT_DIR" ] || return 1
  if mkdir -m 700 -- "$TRANSPORT_AGENT_DIR" 2>/dev/null; then
    # It takes a session of its own.
    "$TRANSPORT_CHECKER" watch "$TRANSPORT_AGENT_DIR" "$PPID" "$start" </dev/null >/dev/null 2>&1 &
    disown "$!"
  fi
}

# True when no one but this user may write to XDG_RUNTIME_DIR (this user's,
# no link): else another user could put a socket of their own where ssh
# looks for the master. Only its owner can widen it, so once the agent's
# directory is there (this user's, made by a run that found it so) no process
# is needed to look again.
transport_runtime_dir_private() {
  local own=$XDG_RUNTIME_DIR/kestrid/$PPID.$1
  [ -d "$own" ] && [ -O "$own" ] && [ ! -L "$own" ] && return 0
  [ -z "$(find "$XDG_RUNTIME_DIR" -maxdepth 0 -perm /022)" ]
}

# The master's socket for this user and host (and the ssh configuration
# that may give them a port): a short hash (FNV-1a, 64 bits) in pure bash, so
# a "%" of an IPv6 zone or a long host name never reaches ControlPath, and
# no process is started for it.
transport_control_path() {
  # The compiled half's settings named it already (the same hash).
  if [ -n "$TRANSPORT_GIVEN_SOCKET" ]; then
    TRANSPORT_CONTROL_SOCKET=$TRANSPORT_GIVEN_SOCKET
    return 0
  fi
  local text="${TARVO_USER-}@${TARVO_HOST,,} ${KESTRID_SSH_CONFIG-}" LC_ALL=C index code
  local -i hash=-3750763034362895579 # the FNV offset basis 0xcbf29ce484222325
  for ((index = 0; index < ${#text}; index++)); do
    printf -v code '%d' "'${text:index:1}"
    hash=$(((hash ^ (code & 255)) * 1099511628211))
  done
  printf -v TRANSPORT_CONTROL_SOCKET '%s/%016x' "$TRANSPORT_AGENT_DIR" "$hash"
}

# A master that answers no more: its socket and what was kept beside it go,
# and a new login takes the place.
transport_forget_master() {
  rm -f -- "$TRANSPORT_CONTROL_SOCKET" "$TRANSPORT_CONTROL_SOCKET.port"
  TRANSPORT_THROUGH_MASTER=
}

# Sets TRANSPORT_PORT to the port ssh uses for the target (for the status
# record): 22 without a configuration (KESTRID_SSH_CONFIG=/dev/null); else
# the one kept beside the master this run went through; else ssh's own
# answer (`ssh -G`, nothing sent), kept beside the master that now stands.
transport_port() {
  local value kept=${TRANSPORT_CONTROL_SOCKET:+$TRANSPORT_CONTROL_SOCKET.port}
  TRANSPORT_PORT=22
  [ "${KESTRID_SSH_CONFIG-}" != /dev/null ] || return 0
  if [ -n "$TRANSPORT_THROUGH_MASTER" ] && { IFS= read -r value <"$kept"; } 2>/dev/null && [[ $value =~ ^[0-9]+$ ]]; then
    TRANSPORT_PORT=$value
    return 0
  fi
  transport_resolve
  TRANSPORT_PORT=$TRANSPORT_RESOLVED_PORT
  if [ -n "$kept" ] && [ -S "$TRANSPORT_CONTROL_SOCKET" ]; then
    printf '%s\n' "$TRANSPORT_PORT" >"$kept" 2>/dev/null || :
  fi
}

# ---- the connection ------------------------------------------------------------------

transport_build_ssh_options() {
  local alive=$(((TRANSPORT_CONNECT_TIMEOUT + 1) / 2)) global=/dev/null
  # INFO: a login's refusal text (pam_nologin's "System is going down") is
  # shown; ssh's own messages go to TRANSPORT_SSH_LOG (-E) during a login.
  [ ${#TRANSPORT_READ_KNOWN_HOSTS[@]} -eq 0 ] || global="${TRANSPORT_READ_KNOWN_HOSTS[*]}"
  TRANSPORT_HOST_KEY_OPTIONS=(
    -o "UserKnownHostsFile=$TRANSPORT_KNOWN_HOSTS"
    -o "GlobalKnownHostsFile=$global"
    -o "StrictHostKeyChecking=$TRANSPORT_HOST_KEY_CHECKING"
    -o UpdateHostKeys=no
    -o CheckHostIP=no)
  TRANSPORT_SSH_OPTIONS=("${TRANSPORT_SSH_EXTRA_OPTIONS[@]}")
  [ -z "${KESTRID_SSH_CONFIG-}" ] || TRANSPORT_SSH_OPTIONS+=(-F "$KESTRID_SSH_CONFIG")
  TRANSPORT_SSH_OPTIONS+=(
    -T
    "${TRANSPORT_HOST_KEY_OPTIONS[@]}"
    -o "ConnectTimeout=$TRANSPORT_CONNECT_TIMEOUT"
    -o "ServerAliveInterval=$alive"
    -o ServerAliveCountMax=2
    -o "LogLevel=$TRANSPORT_SSH_LOG_LEVEL"
    -o ForwardAgent=no
    -o ForwardX11=no
    -o ClearAllForwardings=yes
    -o PermitLocalCommand=no)
  [ -z "${TARVO_USER-}" ] || TRANSPORT_SSH_OPTIONS+=(-l "$TARVO_USER")
  transport_control_path
  [ ! -S "$TRANSPORT_CONTROL_SOCKET" ] || TRANSPORT_THROUGH_MASTER=yes
  # The first run against user@host:port opens the master, later ones use it.
  TRANSPORT_SSH_OPTIONS+=(-o "ControlPath=$TRANSPORT_CONTROL_SOCKET" -o ControlMaster=auto
    -o "ControlPersist=$TRANSPORT_MASTER_PERSIST")
}

# An ssh that logs in: with the password through sshpass's anonymous pipe,
# or with the agent user's keys. Where the agent's master has its socket, the
# session goes through it and asks for nothing: no sshpass, and should that
# master be gone, the login it would start fails at once (no password to
# give), which remote_sh_single answers with a new login. SECONDS bounds
# it (TRANSPORT_LOGIN_BOUND, which takes SECONDS and the command: timeout
# by default); the rest are ssh's. ssh's own messages go to
# TRANSPORT_SSH_LOG (made empty first), never mixed with what the target
# writes. Runs as a child of its own (it ends in exec).
TRANSPORT_LOGIN_BOUND=(timeout -k "$TRANSPORT_KILL_AFTER")
transport_login() {
  local seconds=$1
  local -a own=(-E "$TRANSPORT_SSH_LOG")
  shift
  : >"$TRANSPORT_SSH_LOG" && : >"$TRANSPORT_SSH_LOG.jump"
  if [ ! -S "$TRANSPORT_CONTROL_SOCKET" ]; then
    transport_resolve
    if [ -n "$TRANSPORT_JUMP" ]; then
      transport_jump_command
      own+=(-o "ProxyCommand=$TRANSPORT_JUMP_COMMAND")
      # ssh hands a ProxyCommand to $SHELL; the command is sh's.
      export SHELL=/bin/sh
    fi
  fi
  if [ -n "$TRANSPORT_PASSWORD" ] && [ -S "$TRANSPORT_CONTROL_SOCKET" ]; then
    exec "${TRANSPORT_LOGIN_BOUND[@]}" "$seconds" ssh "${own[@]}" "${TRANSPORT_SSH_OPTIONS[@]}" \
      -o BatchMode=yes -o PubkeyAuthentication=no -o PreferredAuthentications=password "$@"
  elif [ -n "$TRANSPORT_PASSWORD" ]; then
    exec "${TRANSPORT_LOGIN_BOUND[@]}" "$seconds" sshpass -d 3 ssh "${own[@]}" "${TRANSPORT_SSH_OPTIONS[@]}" \
      -o BatchMode=no -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 \
      -o "PreferredAuthentications=password,keyboard-interactive" "$@" 3<<<"$TRANSPORT_PASSWORD"
  fi
  exec "${TRANSPORT_LOGIN_BOUND[@]}" "$seconds" ssh "${own[@]}" "${TRANSPORT_SSH_OPTIONS[@]}" -o BatchMode=yes "$@"
}

# ---- the jump host -----------------------------------------------------------------

# Asks ssh once a run (`ssh -G`, nothing sent) what it would use for the
# target: TRANSPORT_RESOLVED_PORT (22 without a configuration) and
# TRANSPORT_JUMP, its ProxyJump (empty for none). A run asks before its
# first session, so the login's child and the status record both take the
# answer from here.
transport_resolve() {
  local answer port=$'\n''port ([0-9]+)'$'\n' jump=$'\n''proxyjump ([^'$'\n'']+)'
  [ -z "$TRANSPORT_RESOLVED" ] || return 0
  TRANSPORT_RESOLVED=yes
  TRANSPORT_RESOLVED_PORT=22
  TRANSPORT_JUMP=
  [ "${KESTRID_SSH_CONFIG-}" != /dev/null ] || return 0
  # Read whole and matched, not read a line at a time: a read from a pipe
  # takes a system call a byte, 3 ms for ssh's 4 KiB.
  answer=$'\n'$(ssh ${KESTRID_SSH_CONFIG:+-F "$KESTRID_SSH_CONFIG"} -G -- "$TARVO_HOST" </dev/null 2>/dev/null || :)$'\n'
  [[ ! $answer =~ $port ]] || TRANSPORT_RESOLVED_PORT=${BASH_REMATCH[1]}
  [[ ! $answer =~ $jump ]] || TRANSPORT_JUMP=${BASH_REMATCH[1]}
  [ "$TRANSPORT_JUMP" != none ] || TRANSPORT_JUMP=
}

# TRANSPORT_JUMP_COMMAND: the ProxyCommand that replaces the ProxyJump, so
# that the jump host's key is checked as the target's (the same known-hosts
# files and policy; OpenSSH's own ProxyJump would check it against
# ~/.ssh/known_hosts and ask), with the agent user's keys only (BatchMode:
# the target's password never reaches the jump host), and with its own
# messages in TRANSPORT_SSH_LOG.jump. Earlier hops of a chain stay ssh's
# (-J). Words single-quoted for sh, "%" doubled for ssh's expansion.
transport_jump_command() {
  local hop=${TRANSPORT_JUMP##*,} word one
  local -a words=(ssh)
  [ -z "${KESTRID_SSH_CONFIG-}" ] || words+=(-F "$KESTRID_SSH_CONFIG")
  words+=(-E "$TRANSPORT_SSH_LOG.jump" "${TRANSPORT_HOST_KEY_OPTIONS[@]}" -o BatchMode=yes
    -o "ConnectTimeout=$TRANSPORT_CONNECT_TIMEOUT" -o LogLevel=ERROR -o ControlMaster=no -o ControlPath=none
    -o ForwardAgent=no -o ClearAllForwardings=yes -o PermitLocalCommand=no)
  [ "$hop" = "$TRANSPORT_JUMP" ] || words+=(-J "${TRANSPORT_JUMP%,*}")
  transport_split_destination "$hop"
  [ -z "$TRANSPORT_SPLIT_USER" ] || words+=(-l "$TRANSPORT_SPLIT_USER")
  [ -z "$TRANSPORT_SPLIT_PORT" ] || words+=(-p "$TRANSPORT_SPLIT_PORT")
  hop=$TRANSPORT_SPLIT_HOST
  TRANSPORT_JUMP_COMMAND=
  for word in "${words[@]}"; do
    transport_sh_quote one "${word//%/%%}"
    TRANSPORT_JUMP_COMMAND+="$one "
  done
  transport_sh_quote one "${hop//%/%%}"
  TRANSPORT_JUMP_COMMAND+="-W '[%h]:%p' -- $one"
}

# ---- a login's verdict -------------------------------------------------------------

# After a session that may have logged in, with STATUS (ssh's, sshpass's or
# the session's): when no master stands, the login did not get through and
# the target ran nothing, so STATUS and ssh's own messages (TRANSPORT_SSH_LOG,
# which only ssh writes) are the login's verdict, and ERRORS holds only what
# the host's sshd sent before a login (a banner, pam_nologin's text). With
# the master standing, STATUS is the session's: the target's own.
transport_check_connect_status() {
  local status=$1 errors=$2
  [ "$status" -ne 0 ] && [ ! -S "$TRANSPORT_CONTROL_SOCKET" ] || return 0
  transport_fail_login "$status" "$errors"
}

transport_fail_login() {
  local status=$1 errors=$2 said refusal jumped within
  transport_bound within "$TRANSPORT_CONNECT_TIMEOUT"
  case $status in
    124 | 137) fail "$EXIT_TIMED_OUT" "no answer from $TARVO_HOST within $within s" ;;
  esac
  transport_check_host_keys
  # sshpass's 5: the password was asked for again.
  if { [ "$status" -eq 5 ] && [ -n "$TRANSPORT_PASSWORD$TRANSPORT_PASSWORD_GIVEN" ]; } ||
    grep -qE 'Permission denied|Too many authentication failures|No more authentication methods' "$TRANSPORT_SSH_LOG" 2>/dev/null; then
    fail "$EXIT_AUTH_REFUSED" "$TARVO_HOST refused the login of ${TARVO_USER:-this user}"
  fi
  # Not the notes of INFO (a key recorded, the end of a connection that timed out).
  transport_words said "$TRANSPORT_SSH_LOG" '^(Warning: |Connection to .* timed out$)'
  transport_words refusal "$errors"
  transport_words jumped "$TRANSPORT_SSH_LOG.jump"
  [ -z "$jumped" ] || said+="${said:+; }the jump host: $jumped"
  [ -z "$refusal" ] || fail "$EXIT_UNREACHABLE" "$TARVO_HOST refused the login: \"$refusal\"${said:+ ($said)}"
  # ssh's own words name what happened, and mostly the address and port it
  # tried too (not for a greeting that never came): else they are added.
  if [[ $said != *" port "* ]]; then
    transport_port
    said+="${said:+ }(tried $TARVO_HOST port $TRANSPORT_PORT)"
  fi
  fail "$EXIT_UNREACHABLE" "cannot reach $TARVO_HOST over SSH${said:+: $said}"
}

# With KESTRID_SSH_LOG_LEVEL=DEBUG1 (ssh -v), ssh's own log of the session
# just ended joins the run's output, escaped and bounded as the target's
# text is; at INFO it stays where only the verdicts read it.
transport_show_ssh_log() {
  [ "$TRANSPORT_SSH_LOG_LEVEL" = DEBUG1 ] || return 0
  transport_relay "$TRANSPORT_SSH_LOG" err
  transport_relay "$TRANSPORT_SSH_LOG.jump" err
}

# ssh's own words of a refused host key (only in its -E log).
readonly TRANSPORT_HOST_KEY_FAILED='Host key verification failed|REMOTE HOST IDENTIFICATION HAS CHANGED|host key is known for|Host key for .* has changed'

# Fails with EXIT_HOST_KEY_CHANGED when ssh's own log (the jump host's first,
# TRANSPORT_SSH_LOG.jump) says that a host key stopped the login, naming
# the host whose key it was: a key recorded for it in a known-hosts file
# (ssh-keygen -F) that the key offered does not match, or none recorded (a
# strict run). Nothing the target writes is read.
transport_check_host_keys() {
  local log=$TRANSPORT_SSH_LOG who name fingerprint='' file line
  local -a holding=()
  if grep -qE "$TRANSPORT_HOST_KEY_FAILED" "$log.jump" 2>/dev/null; then
    transport_resolve
    log=$log.jump
    transport_known_name name "${TRANSPORT_JUMP##*,}"
    who="the jump host $name (on the way to $TARVO_HOST)"
  elif grep -qE "$TRANSPORT_HOST_KEY_FAILED" "$log" 2>/dev/null; then
    who=$TARVO_HOST
    transport_known_name name "$TARVO_HOST"
  else
    return 0
  fi
  for file in "$TRANSPORT_KNOWN_HOSTS" "${TRANSPORT_READ_KNOWN_HOSTS[@]}"; do
    ! ssh-keygen -F "$name" -f "${file/#\~\//$HOME/}" >/dev/null 2>&1 || holding+=("$file")
  done
  if [ ${#holding[@]} -eq 0 ]; then
    fail "$EXIT_HOST_KEY_CHANGED" "no host key of $who is recorded in $TRANSPORT_KNOWN_HOSTS${TRANSPORT_READ_KNOWN_HOSTS[*]:+ ${TRANSPORT_READ_KNOWN_HOSTS[*]}} and KESTRID_STRICT_HOST_KEYS=yes: refused (add its key there first, see remote/README.md)"
  fi
  while IFS= read -r line; do
    [[ ! $line =~ ^(SHA256:[A-Za-z0-9+/=]+) ]] || { fingerprint=${BASH_REMATCH[1]}; break; }
  done <"$log"
  [[ $name != *[\[\]]* ]] || name="'$name'"
  fail "$EXIT_HOST_KEY_CHANGED" "the host key of $who differs from the one recorded in ${holding[0]}${fingerprint:+ (offered now: $fingerprint)}; refused (if it was really reinstalled, remove the old key: ssh-keygen -R $name -f ${holding[0]})"
}

# transport_split_destination DESTINATION: TRANSPORT_SPLIT_USER, _HOST and
# _PORT of a ProxyJump hop as `ssh -G` gives it ([user@]host[:port], an
# address in brackets, ssh://...).
transport_split_destination() {
  local destination=${1#ssh://} host
  TRANSPORT_SPLIT_USER=
  TRANSPORT_SPLIT_PORT=
  [[ $destination != *@* ]] || TRANSPORT_SPLIT_USER=${destination%@*}
  host=${destination##*@}
  if [[ $host =~ ^\[(.*)\](:([0-9]+))?$ || $host =~ ^([^:]*)(:([0-9]+))?$ ]]; then
    host=${BASH_REMATCH[1]}
    TRANSPORT_SPLIT_PORT=${BASH_REMATCH[3]}
  fi
  TRANSPORT_SPLIT_HOST=$host
}

# transport_known_name VARIABLE DESTINATION: the name ssh records a host's
# key under (its HostKeyAlias or HostName, with "[...]:PORT" for a port
# other than 22), for a target or a ProxyJump hop.
transport_known_name() {
  local into=$1 host port key value known='' alias=''
  transport_split_destination "$2"
  host=$TRANSPORT_SPLIT_HOST
  port=$TRANSPORT_SPLIT_PORT
  while read -r key value; do
    case $key in
      hostname) known=$value ;;
      port) port=$value ;;
      hostkeyalias) alias=$value ;;
    esac
  done < <(ssh ${KESTRID_SSH_CONFIG:+-F "$KESTRID_SSH_CONFIG"} -G ${port:+-p "$port"} -- "$host" 2>/dev/null || :)
  known=${alias:-${known:-$host}}
  [ "${port:-22}" = 22 ] || known="[$known]:$port"
  printf -v "$into" '%s' "$known"
}

transport_fail_unsupported() {
  local status=$1 answer
  transport_escape answer "${2:0:80}"
  fail "$EXIT_UNSUPPORTED_TARGET" "unsupported target: $TARVO_HOST does not answer as a Linux host with a POSIX shell (answer: \"$answer\", status $status); nothing was done there"
}

# The lock program's own statuses (REMOTE_LOCK_FUNCTION), as the run's.
transport_check_lock_status() {
  case $1 in
    "$REMOTE_LOCK_BUSY") fail "$EXIT_TIMED_OUT" "target busy: another process holds the target's lock (~/.tarvo.lock of ${TARVO_USER:-the login user} on $TARVO_HOST) past $TRANSPORT_LOCK_WAIT s (KESTRID_LOCK_WAIT)" ;;
    "$REMOTE_LOCK_REFUSED") fail "$EXIT_REMOTE_FAILED" "refused the target's lock file ~/.tarvo.lock of ${TARVO_USER:-the login user} on $TARVO_HOST: it is a link or not that user's own file, so another user could hold it (remove it while no run is active)" ;;
  esac
}

# ---- what a target sends back ---------------------------------------------------------

# transport_escape VARIABLE TEXT: sets VARIABLE to TEXT with each control
# byte but tab as \xNN, C1 (0xC2 0x80-0x9F) as \xc2\xNN: by byte value,
# whatever the locale. No process.
transport_escape() {
  local LC_ALL=C text=$2 code byte
  if [[ $text == *$TRANSPORT_C0_PATTERN* ]]; then
    for code in "${TRANSPORT_C0_CODES[@]}"; do
      printf -v byte '%b' "\\x$code"
      text=${text//"$byte"/\\x$code}
    done
  fi
  if [[ $text == *$TRANSPORT_C1_PATTERN* ]]; then
    for code in "${TRANSPORT_C1_CODES[@]}"; do
      printf -v byte '%b' "\\x$code"
      text=${text//$'\xc2'"$byte"/\\xc2\\x$code}
    done
  fi
  printf -v "$1" '%s' "$text"
}

# transport_capture SECONDS FILE: keeps the last 64 KiB of
# its input in FILE (what a session says last: the kind marker after a
# flood, a reason) and reads all of it, so that the sender never blocks
# (ssh stops a channel whose standard error is not read). SECONDS bound it:
# a master keeps a session's descriptors as long as the target keeps the
# session, and a capture cut short keeps nothing. A process substitution's
# program; one process (the compiled half's capture, where timeout and
# tail were two).
transport_capture() {
  exec "$TRANSPORT_CHECKER" capture "$1" >"$2" 2>/dev/null
}

# transport_run_captured SECONDS OUT ERR COMMAND...: runs COMMAND (a child
# that ends in exec timeout SECONDS) with its standard error, and its output
# unless OUT is empty, captured (transport_capture); gives its status once
# both captures are complete.
transport_run_captured() {
  local seconds=$(($1 + TRANSPORT_KILL_AFTER + 2)) out=$2 err=$3 status=0 out_fd='' err_fd out_pid='' err_pid
  shift 3
  if [ -n "$out" ]; then
    exec {out_fd}> >(transport_capture "$seconds" "$out")
    out_pid=$!
  fi
  exec {err_fd}> >(transport_capture "$seconds" "$err")
  err_pid=$!
  if [ -n "$out" ]; then
    "$@" <&0 >&"$out_fd" 2>&"$err_fd" {out_fd}>&- {err_fd}>&- &
  else
    "$@" <&0 2>&"$err_fd" {err_fd}>&- &
  fi
  transport_wait_child "$!" || status=$?
  exec {err_fd}>&-
  [ -z "$out_fd" ] || exec {out_fd}>&-
  wait "$err_pid" ${out_pid:+"$out_pid"} 2>/dev/null || :
  return "$status"
}

# transport_relay FILE err|out [MARKER]: copies what a target sent (FILE)
# to the run's standard error or output, escaped, each line cut at
# TRANSPORT_LINE_BYTES, at most TRANSPORT_RELAY_BYTES of the stream a run
# (counted across the run's sessions and subshells in its private
# directory), then one line that says what was left out. With MARKER: false
# and nothing copied when no line is MARKER, which is never copied.
transport_relay() {
  local file=$1 stream=$2 marker=${3-} line used count='' cut='' found='' LC_ALL=C
  if [ -n "$marker" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
      [ "$line" != "$marker" ] || { found=yes; break; }
    done <"$file"
    [ -n "$found" ] || return 1
  fi
  [ -s "$file" ] || return 0
  used=TRANSPORT_RELAYED_$stream
  used=${!used}
  if [ -n "$TRANSPORT_PRIVATE_DIR" ]; then
    count=$TRANSPORT_PRIVATE_DIR/relayed.$stream
    { read -r used <"$count"; } 2>/dev/null || used=0
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    [ -z "$marker" ] || [ "$line" != "$marker" ] || continue
    if [ "$used" -ge "$TRANSPORT_RELAY_BYTES" ]; then
      cut=yes
      break
    fi
    transport_escape line "${line%$'\r'}"
    [ "${#line}" -le "$TRANSPORT_LINE_BYTES" ] || line="${line:0:TRANSPORT_LINE_BYTES} [line cut]"
    used=$((used + ${#line} + 1))
    if [ "$stream" = out ]; then printf '%s\n' "$line"; else printf '%s\n' "$line" >&2; fi
  done <"$file"
  [ -z "$cut" ] || echo "$TRANSPORT_NAME: more of what $TARVO_HOST sent is not shown (at most $TRANSPORT_RELAY_BYTES bytes of it a run)" >&2
  [ -z "$count" ] || printf '%s\n' "$used" >"$count"
  printf -v "TRANSPORT_RELAYED_$stream" '%s' "$used"
}

# transport_words VARIABLE FILE [SKIP]: the lines of FILE (but those that
# match the regular expression SKIP, and a kind marker), escaped, joined by
# "; ", at most about 300 bytes: for a reason of one line.
transport_words() {
  local into=$1 file=$2 skip=${3-} line joined='' LC_ALL=C
  if [ -f "$file" ]; then
    while [ "${#joined}" -lt 300 ] && { IFS= read -r line || [ -n "$line" ]; }; do
      line=${line%$'\r'}
      line=${line#ssh: }
      if [ -z "$line" ] || [ "$line" = "$LINUX_KIND_MARKER" ] || { [ -n "$skip" ] && [[ $line =~ $skip ]]; }; then
        continue
      fi
      transport_escape line "$line"
      joined+="${joined:+; }$line"
    done <"$file"
  fi
  [ "${#joined}" -le 300 ] || joined="${joined:0:300}..."
  printf -v "$into" '%s' "$joined"
}

# ---- sessions ----------------------------------------------------------------------------

# The run's only remote step in one session (through the agent's master, or
# the login that opens it): remote_sh_single COMMAND INPUT. COMMAND, a
# constant, first checks that the target is Linux (its marker line on the
# session's standard error) and then runs the program that INPUT carries
# (quilm0.sh's target/discovery.sh). Cheaper than transport_connect +
# remote_sh by a session. The program takes the lock on the target itself.
# INPUT is one here-string, a pipe that needs no process, and can be sent again.
remote_sh_single() {
  local status=0 errors command=$1 input=$2
  transport_build_ssh_options
  # Beside the master's socket: runs for one user and host never overlap.
  errors=$TRANSPORT_CONTROL_SOCKET.err
  TRANSPORT_SSH_LOG=$TRANSPORT_CONTROL_SOCKET.log
  transport_lock_held
  [ -S "$TRANSPORT_CONTROL_SOCKET" ] || transport_resolve
  if [ -n "${KESTRID_LOGIN_STATUS-}" ]; then
    # The compiled half made this login (and kept what it brought where
    # this one would have): its verdict is the script's to give.
    transport_taken_login
  else
    transport_single_session "$errors" "$command" "$input" || status=$?
  fi
  # The master was gone, so the session asked for a login it could not
  # give: log in.
  if [ "$status" -eq 255 ] && [ -n "$TRANSPORT_THROUGH_MASTER" ] && [ -n "$TRANSPORT_PASSWORD" ] &&
    [ ! -S "$TRANSPORT_CONTROL_SOCKET" ] && grep -q 'Permission denied' "$TRANSPORT_SSH_LOG"; then
    status=0
    transport_forget_master
    transport_single_session "$errors" "$command" "$input" || status=$?
  fi
  transport_show_ssh_log
  if ! transport_relay "$errors" err "$LINUX_KIND_MARKER"; then
    transport_check_connect_status "$status" "$errors"
    [ "$status" -ne 255 ] || fail "$EXIT_UNREACHABLE" "lost the connection to $TARVO_HOST"
    transport_fail_unsupported "$status" "$(transport_first_line "$errors")"
  fi
  TRANSPORT_TARGET_KIND=linux
  transport_check_lock_status "$status"
  case $status in
    124 | 137) fail "$EXIT_TIMED_OUT" "the run on $TARVO_HOST took longer than its time limit" ;;
    255) fail "$EXIT_UNREACHABLE" "lost the connection to $TARVO_HOST" ;;
  esac
  return "$status"
}

# The status of a login that the compiled half of a discovery ran, with
# whether it gave a password (KESTRID_LOGIN_STATUS "STATUS password|keys").
transport_taken_login() {
  local taken=$KESTRID_LOGIN_STATUS
  unset KESTRID_LOGIN_STATUS
  [[ $taken =~ ^([0-9]{1,3})\ (password|keys)$ ]] || fail "$EXIT_BAD_PARAMETERS" "KESTRID_LOGIN_STATUS is not a login's status"
  status=${BASH_REMATCH[1]}
  [ "${BASH_REMATCH[2]}" = keys ] || TRANSPORT_PASSWORD_GIVEN=yes
}

transport_single_session() {
  local errors=$1 command=$2 input=$3 status=0 seconds
  transport_bound seconds "$TRANSPORT_CONNECT_TIMEOUT" "$TRANSPORT_COMMAND_TIMEOUT"
  transport_run_captured "$seconds" "" "$errors" transport_login "$seconds" \
    -- "$TARVO_HOST" "$command" <<<"$input" || status=$?
  return "$status"
}

transport_first_line() {
  local line=
  IFS= read -r -n 256 line <"$1" || true
  printf '%s' "$line"
}

# transport_sh_quote VARIABLE WORD...: sets VARIABLE to the POSIX
# single-quote quoting of each WORD, blank-separated; no subshell.
transport_sh_quote() {
  local word quoted=() into=$1
  shift
  for word in "$@"; do
    quoted+=("'${word//\'/\'\\\'\'}'")
  done
  printf -v "$into" '%s' "${quoted[*]}"
}

# ---- Linux targets ------------------------------------------------------------------------

# The session's constant command reads a line count, then exactly that many
# lines of program, and runs it only when all of them came; the rest of the
# input stays for the program. The shell's read never reads past a line
# end, and needs no process (dd bs=1 cost a process and two system calls a
# byte). A newline comes from printf: the command holds none, since a login
# shell such as csh refuses one inside quotes. No value reaches a command line.
# shellcheck disable=SC2016 # expanded by the target's shell
readonly LINUX_READ_PROGRAM='IFS= read -r n && nl=$(printf "\n_") && nl=${nl%_} && p= && while [ "$n" -gt 0 ] && IFS= read -r l; do p=$p$l$nl; n=$((n - 1)); done && [ "$n" = 0 ] && eval "$p"'


# The first session of a connection: the kind check (the kernel's own name
# for itself, read without starting a process), its marker, then the same.
readonly LINUX_KIND_MARKER=kestrid-linux-target
# shellcheck disable=SC2016 # expanded by the target's shell
readonly LINUX_FIRST_SESSION_COMMAND='exec sh -c '\''{ read -r k </proc/sys/kernel/ostype && [ "$k" = Linux ]; } 2>/dev/null || exit 1; echo '"$LINUX_KIND_MARKER"' >&2; '"$LINUX_READ_PROGRAM'"

# linux_program_text VARIABLE PROGRAM ARG...: sets VARIABLE to a session's
# input up to the program's own: the program's count of lines, then the
# program (its arguments set first; a quoted argument may span lines).
linux_program_text() {
  local into=$1 program=$2 arguments lines LC_ALL=C
  shift 2
  transport_sh_quote arguments "$@"
  program="set -- $arguments"$'\n'"$program"$'\n'
  # The count by the length without them: a bracket pattern took 4 ms for
  # a session's 18 KiB, the literal one takes 0.3 ms.
  lines=${program//$'\n'/}
  printf -v "$into" '%s\n%s' "$((${#program} - ${#lines}))" "$program"
}

# A POSIX sh function for remote programs: remote_private_dir DIR creates DIR
# owner-only and refuses (status 7) a DIR that is a link or another user's.
# shellcheck disable=SC2016 # expanded by the target's shell
# A directory this run made is owner-only already; only one that was there
# is checked (and made so).
readonly REMOTE_PRIVATE_DIR_FUNCTION='remote_private_dir() {
  mkdir -m 700 -- "$1" 2>/dev/null && return 0
  if [ -L "$1" ] || [ ! -d "$1" ] || [ -z "$(find "$1" -prune -user "$(id -u)")" ]; then
    echo "refused $1: it is a link, not a directory, or not this user'\''s" >&2
    exit 7
  fi
  chmod 700 -- "$1"
}'
