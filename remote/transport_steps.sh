# The transport of the service runs (Varnholt.sh; sourced after
# transport.sh, never run). The install and the removal do their remote
# work in one session (transport_steps_start and what follows it, below).
# The reboot and the shutdown check go step by step: transport_connect
# learns the target's kind through the agent's master (logging in first
# when there is none) and takes the lock on the target for the rest of the
# run; remote_sh runs each step in a session of its own through that
# master. A run with one remote step (quilm0.sh) needs none of this:
# remote_sh_single in transport.sh.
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

# ---- a run's one session ------------------------------------------------------

# The service runs' remote work in one session through the agent's master
# (or the login that opens it), instead of a session a step: the target's
# kind, its lock, what the program reports, then the station's answer, on
# which the program goes on or ends. transport_steps_start PROGRAM ARG...
# returns once the target holds its lock for the run; transport_steps_line
# reads each line the program reports; transport_steps_go sends the
# password line and the files of TRANSPORT_STEPS_FILES and waits for the
# program's end, transport_steps_stop ends the input instead. The bounds
# are those of the steps: the login's, then the lock's wait and a step's
# time, then a step's time for each report and for the rest. The texts and
# codes are those of transport_connect and remote_sh.

# The constant command: the kind check (the kernel's own name, no process),
# its marker as the first line of the output, then the program. Nothing
# follows the program on the input until the station has the facts that
# the program itself prints, so `head` may read it in blocks, where the
# shell's read takes a system call a byte (15 ms of the target's CPU for a
# session's 18 KiB). The program is one brace group: cut anywhere, it is
# not run (it does not end in the group's brace) or a syntax error.
# shellcheck disable=SC2016 # expanded by the target's shell
readonly LINUX_STEPS_SESSION_COMMAND='exec sh -c '\''{ read -r k </proc/sys/kernel/ostype && [ "$k" = Linux ]; } 2>/dev/null || exit 1; echo '"$LINUX_KIND_MARKER"'; IFS= read -r n && p=$(head -n "$n") && case $p in *\}) eval "$p" ;; *) exit 1 ;; esac'\'

# Local files sent after the password line, in order (by descriptor: no
# path on a command line).
TRANSPORT_STEPS_FILES=()
# While the session runs: its child (the compiled half's steps mode, which
# runs the login or the session through the master), the reading end of
# its answers and the FIFO of the requests.
TRANSPORT_STEPS_PID=
TRANSPORT_STEPS_OUT=
TRANSPORT_STEPS_GO=

transport_steps_start() {
  local status=0 text
  transport_private_dir
  transport_build_ssh_options
  linux_program_text text "{"$'\n'"$1"$'\n'"}" "${@:2}"
  printf '%s' "$text" >"$TRANSPORT_PRIVATE_DIR/steps.program"
  # Made with the private directory (transport_read_settings), or here.
  [ -p "$TRANSPORT_PRIVATE_DIR/steps.go" ] || mkfifo -- "$TRANSPORT_PRIVATE_DIR/steps.go"
  # A master that still answers on its socket but whose connection has
  # died fails the session before the target said anything: a new login.
  if [ -S "$TRANSPORT_CONTROL_SOCKET" ] && transport_control check; then
    transport_steps_open || status=$?
    [ "$status" -eq 255 ] || return "$status"
    transport_control exit || :
  fi
  if [ -e "$TRANSPORT_CONTROL_SOCKET" ] || [ -e "$TRANSPORT_CONTROL_SOCKET.port" ]; then
    transport_forget_master
  fi
  TRANSPORT_THROUGH_MASTER=
  transport_steps_open
}

# The session, up to the lock; 255 when it went through a master and the
# target never answered (the caller logs in anew), else the run's failure.
# The compiled half's steps mode runs it (login or mux client, bounded as
# timeout would), sends the program (steps.program) and, on "go", the
# password line and the files, keeps the session's standard error
# (steps.err) and the rest of its output (steps.out), and answers each
# "line SECONDS" request with one line.
transport_steps_open() {
  local dir=$TRANSPORT_PRIVATE_DIR seconds login lock line='' more='' got=0 file fd fds='' held=-
  local -a TRANSPORT_LOGIN_BOUND
  TRANSPORT_SSH_LOG=$dir/steps.log
  [ -S "$TRANSPORT_CONTROL_SOCKET" ] || transport_resolve
  transport_bound login "$TRANSPORT_CONNECT_TIMEOUT"
  lock=$((TRANSPORT_LOCK_WAIT + TRANSPORT_COMMAND_TIMEOUT))
  # The session's own bound, past the sum of its steps' (each bounded here).
  transport_bound seconds "$TRANSPORT_CONNECT_TIMEOUT" "$((lock + 3 * TRANSPORT_COMMAND_TIMEOUT))"
  # The target's local lock, which the steps mode takes (transport_lock_begin).
  [ -z "$TRANSPORT_LOCK_FD" ] || held=$TRANSPORT_LOCK_FD/$TRANSPORT_LOCK_WAIT
  for file in "${TRANSPORT_STEPS_FILES[@]}"; do
    exec {fd}<"$file" || fail "$EXIT_BAD_PARAMETERS" "cannot read $file"
    fds+=${fds:+,}$fd
  done
  TRANSPORT_LOGIN_BOUND=("$TRANSPORT_CHECKER" steps "$dir/steps.program" "$dir/steps.out" "$dir/steps.err"
    "$TRANSPORT_COMMAND_TIMEOUT" "${fds:--}" "$held" "$TRANSPORT_KILL_AFTER")
  exec {TRANSPORT_STEPS_OUT}< <(transport_login "$seconds" -- "$TARVO_HOST" "$LINUX_STEPS_SESSION_COMMAND" <"$dir/steps.go")
  TRANSPORT_STEPS_PID=$!
  TRANSPORT_CHILD=$TRANSPORT_STEPS_PID
  # The child has them; the files are read once the station says go.
  for fd in ${fds//,/ }; do
    exec {fd}<&-
  done
  exec {TRANSPORT_STEPS_GO}>"$dir/steps.go"
  transport_steps_read line "$login" || got=$?
  if [ "$got" -gt 128 ] && [ -S "$TRANSPORT_CONTROL_SOCKET" ]; then
    # Logged in, and the target has not answered: its first answer is the lock's.
    got=0
    transport_steps_read more "$lock" || got=$?
    line+=$more
    [ "$got" -le 128 ] || transport_steps_fail "$EXIT_TIMED_OUT" "no answer from $TARVO_HOST while taking its lock, within $lock s"
  fi
  if [ "$got" -gt 128 ]; then
    transport_steps_end kill || :
    got=124
  elif [ "$got" -ne 0 ] || [ "$line" != "$LINUX_KIND_MARKER" ]; then
    got=0
    transport_steps_end kill || got=$?
  fi
  if [ "$got" -ne 0 ] || [ "$line" != "$LINUX_KIND_MARKER" ]; then
    [ "$got" -ne 255 ] || [ -z "$TRANSPORT_THROUGH_MASTER" ] || [ -n "$line" ] || return 255
    transport_check_connect_status "$got" "$dir/steps.err"
    transport_fail_unsupported "$got" "${line%$'\r'}"
  fi
  TRANSPORT_TARGET_KIND=linux
  got=0
  transport_steps_read line "$lock" || got=$?
  [ "$got" -ne 0 ] || [ "$line" != locked ] || return 0
  [ "$got" -le 128 ] || transport_steps_fail "$EXIT_TIMED_OUT" "no answer from $TARVO_HOST while taking its lock, within $lock s"
  got=0
  transport_steps_end || got=$?
  transport_check_lock_status "$got"
  fail "$EXIT_UNREACHABLE" "lost the connection to $TARVO_HOST while taking its lock"
}

# transport_steps_read VARIABLE SECONDS: the next line of the session's
# output (at most 512 bytes); 1 at its end, above 128 when none came in time
# (VARIABLE then has what came of it). The target's local lock not had in
# time ends the run as "target busy".
transport_steps_read() {
  local reply=''
  transport_steps_ask printf 'line %s\n' "$2" || :
  IFS= read -r reply <&"$TRANSPORT_STEPS_OUT" || :
  printf -v "$1" '%s' "${reply:1}"
  case $reply in
    +*) return 0 ;;
    !*) return 142 ;;
    =busy)
      transport_steps_end || :
      transport_fail_busy
      ;;
  esac
  return 1
}

# transport_steps_ask COMMAND...: COMMAND's output (a builtin's or a
# function's, no process) to the steps mode; false when that is gone (its
# end then says why), rather than the SIGPIPE that would end the script
# without its cleanup.
transport_steps_ask() {
  local status=0
  trap '' PIPE
  "$@" 1>&"$TRANSPORT_STEPS_GO" 2>/dev/null || status=$?
  trap - PIPE
  return "$status"
}

transport_steps_go_request() {
  printf 'go\n'
  transport_password
}

# transport_steps_line VARIABLE: the program's next report, within a step's
# time; else the session ends with the step's status (as remote_sh's).
transport_steps_line() {
  local got=0
  transport_steps_read "$1" "$TRANSPORT_COMMAND_TIMEOUT" || got=$?
  [ "$got" -ne 0 ] || return 0
  if [ "$got" -gt 128 ]; then
    transport_steps_end kill || :
    got=124
  else
    got=0
    transport_steps_end || got=$?
  fi
  transport_steps_status "$got"
}

transport_steps_go() {
  local status=0
  transport_steps_ask transport_steps_go_request || :
  transport_steps_end || status=$?
  transport_steps_status "$status"
}

transport_steps_stop() {
  transport_steps_end || :
}

# transport_steps_end [kill]: ends the input (the program goes on only
# after a go), or with "kill" the session itself; the steps mode reads the
# rest of the output within a step's time and ends with the session's
# status (124 when the step's time ran out). Then what the target sent is
# relayed.
transport_steps_end() {
  local status=0 dir=$TRANSPORT_PRIVATE_DIR
  [ "${1-}" != kill ] || kill -TERM "$TRANSPORT_STEPS_PID" 2>/dev/null || :
  [ -z "$TRANSPORT_STEPS_GO" ] || exec {TRANSPORT_STEPS_GO}>&-
  TRANSPORT_STEPS_GO=
  wait "$TRANSPORT_STEPS_PID" || status=$?
  TRANSPORT_CHILD=
  exec {TRANSPORT_STEPS_OUT}<&-
  TRANSPORT_STEPS_OUT=
  transport_show_ssh_log
  transport_relay "$dir/steps.err" err
  transport_relay "$dir/steps.out" out
  return "$status"
}

# Ends the session, then the run, with CODE and TEXT.
transport_steps_fail() {
  transport_steps_end kill || :
  fail "$@"
}

# A step's status as remote_sh gives it: over time, the connection lost.
transport_steps_status() {
  case $1 in
    124 | 137) fail "$EXIT_TIMED_OUT" "a remote step on $TARVO_HOST took longer than $TRANSPORT_COMMAND_TIMEOUT s" ;;
    255) fail "$EXIT_UNREACHABLE" "lost the connection to $TARVO_HOST" ;;
  esac
  return "$1"
}
