# The transport of a run with several remote steps (Varnholt.sh; sourced
# after transport.sh, never run): transport_connect learns the target's
# kind through the agent's master (logging in first when there is none) and
# takes the lock on the target for the rest of the run; remote_sh runs each
# step in a session of its own through that master. A run with one remote
# step (quilm0.sh) needs none of this: remote_sh_single in transport.sh.
# shellcheck shell=bash
# The constants are for the scripts that source this file:
# shellcheck disable=SC2034

# Kinds of target, tried in order on the answer to the probe. Each kind K has
# K_answers_probe ANSWER and K_remote_sh PROGRAM ARGS...; only Linux so far.
readonly TRANSPORT_TARGET_KINDS=(linux)
# Asked at first contact; harmless in any shell (cmd and PowerShell just fail).
readonly TRANSPORT_PROBE_COMMAND='uname -s'

readonly LINUX_SESSION_COMMAND="exec sh -c '$LINUX_READ_PROGRAM'"

# Learns the target's kind through the agent's master, logging in first when
# there is none, then takes the lock on the target.
transport_connect() {
  local status=0
  transport_open || status=$?
  transport_check_probe "$status"
}

# The probe through the agent's master, or the login that opens one; gives
# ssh's status. A master that still answers on its socket but whose
# connection has died is closed and replaced by a new login.
transport_open() {
  local status=0
  transport_private_dir
  transport_build_ssh_options
  if transport_control check; then
    transport_probe || status=$?
    [ "$status" -eq 255 ] || return "$status"
    transport_control exit || :
    status=0
  fi
  transport_forget_master
  transport_probe || status=$?
  return "$status"
}

transport_probe() {
  local status=0 dir=$TRANSPORT_PRIVATE_DIR seconds
  TRANSPORT_SSH_LOG=$dir/probe.log
  [ -S "$TRANSPORT_CONTROL_SOCKET" ] || transport_resolve
  transport_bound seconds "$TRANSPORT_CONNECT_TIMEOUT"
  transport_run_captured "$seconds" "$dir/probe.out" "$dir/probe.err" \
    transport_login "$seconds" -- "$TARVO_HOST" "$TRANSPORT_PROBE_COMMAND" </dev/null ||
    status=$?
  return "$status"
}

transport_check_probe() {
  local status=$1 answer
  transport_show_ssh_log
  transport_check_connect_status "$status" "$TRANSPORT_PRIVATE_DIR/probe.err"
  IFS= read -r -n 256 answer <"$TRANSPORT_PRIVATE_DIR/probe.out" || true
  transport_find_kind "$status" "${answer%$'\r'}"
  transport_lock_target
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

linux_answers_probe() {
  [ "$1" = Linux ]
}

# Holds the target's lock for the rest of the run: a session over the master
# that takes it, says so, and then waits for its input to end (the cleanup
# closes it; should this script die, its input ends and the lock with it).
# Only the session itself writes lock.out, so a lost connection ends the read;
# a target that says nothing is given the lock's wait and a remote step's
# time, then the run ends.
transport_lock_target() {
  local line='' reply dir=$TRANSPORT_PRIVATE_DIR status=0 got=0
  local bound=$((TRANSPORT_LOCK_WAIT + TRANSPORT_COMMAND_TIMEOUT))
  rm -f -- "$dir/lock.in" "$dir/lock.out"
  mkfifo -- "$dir/lock.in" "$dir/lock.out"
  # shellcheck disable=SC2016 # expanded by the target's shell
  local program="$REMOTE_LOCK_FUNCTION"$'\n''remote_lock_target "$1"; echo locked; exec cat >/dev/null'
  # Its standard error is not kept: it lasts the run, and the lock program's
  # own statuses say why it failed.
  timeout -k "$TRANSPORT_KILL_AFTER" "$((TRANSPORT_LOCK_WAIT + 86400))" \
    ssh "${TRANSPORT_SSH_OPTIONS[@]}" -o ControlMaster=no -o BatchMode=yes -- "$TARVO_HOST" "$LINUX_SESSION_COMMAND" \
    < <(linux_program_input "$program" "$TRANSPORT_LOCK_WAIT" <"$dir/lock.in") >"$dir/lock.out" 2>/dev/null &
  TRANSPORT_TARGET_LOCK_PID=$!
  exec {TRANSPORT_TARGET_LOCK_FD}>"$dir/lock.in"
  exec {reply}<"$dir/lock.out"
  TRANSPORT_TARGET_LOCK_REPLY=$reply
  IFS= read -r -t "$bound" -n 64 line <&"$reply" || got=$?
  [ "$line" != locked ] || return 0
  transport_unlock_target || status=$?
  [ "$got" -le 128 ] || fail "$EXIT_TIMED_OUT" "no answer from $TARVO_HOST while taking its lock, within $bound s"
  transport_check_lock_status "$status"
  fail "$EXIT_UNREACHABLE" "lost the connection to $TARVO_HOST while taking its lock"
}

# transport_control check|exit [SOCKET]: a request to a master (local only,
# no configuration read).
transport_control() {
  timeout -k 1 "$TRANSPORT_CONTROL_SECONDS" \
    ssh -F /dev/null -o "ControlPath=${2:-$TRANSPORT_CONTROL_SOCKET}" -O "$1" -- "$TARVO_HOST" >/dev/null 2>&1
}

# Runs the POSIX sh PROGRAM on the target with ARGs as its positional
# parameters; its standard input follows the program on the session's input,
# its output is the caller's. Gives the program's exit status; a session over
# the time limit gives EXIT_TIMED_OUT, a lost connection EXIT_UNREACHABLE.
remote_sh() {
  [ -n "$TRANSPORT_TARGET_KIND" ] || fail "$EXIT_REMOTE_FAILED" "internal: remote_sh before transport_connect"
  "${TRANSPORT_TARGET_KIND}_remote_sh" "$@"
}

linux_remote_sh() {
  linux_program_input "$@" <&0 | transport_session "$LINUX_SESSION_COMMAND"
}

# One session through the open connection; stdin is the caller's, and what
# the target sends back on the session's output and standard error is
# captured and then relayed to the caller's (transport_relay: bounded,
# escaped); ssh's own messages are kept apart only by their status (255).
# Bounded by KESTRID_COMMAND_TIMEOUT.
transport_session() {
  local status=0 out=$TRANSPORT_PRIVATE_DIR/session.$BASHPID err
  err=$out.err
  transport_run_captured "$TRANSPORT_COMMAND_TIMEOUT" "$out" "$err" transport_session_ssh "$@" || status=$?
  transport_relay "$err" err
  transport_relay "$out" out
  rm -f -- "$out" "$err"
  case $status in
    124 | 137) fail "$EXIT_TIMED_OUT" "a remote step on $TARVO_HOST took longer than $TRANSPORT_COMMAND_TIMEOUT s" ;;
    255) fail "$EXIT_UNREACHABLE" "lost the connection to $TARVO_HOST" ;;
  esac
  return "$status"
}

transport_session_ssh() {
  exec timeout -k "$TRANSPORT_KILL_AFTER" "$TRANSPORT_COMMAND_TIMEOUT" \
    ssh "${TRANSPORT_SSH_OPTIONS[@]}" -o ControlMaster=no -o BatchMode=yes -- "$TARVO_HOST" "$@"
}

# The session's input: linux_program_text, then this function's own
# standard input. Runs as a pipeline's element (a subshell of its own),
# which becomes the cat.
linux_program_input() {
  local text
  linux_program_text text "$@"
  printf '%s' "$text"
  exec cat
}
