#!/bin/bash
# OS discovery of one target, run by the agent for "d Kestrid": places the
# discovery program bremmit_a at TARVO_FILE2 on the target, runs TARVO_CMD
# (bremmit_a LIMIT OUTDIR: LIMIT seconds to read the facts, the document
# written to OUTDIR/sorrelin.xml = TARVO_FILE3), brings the document back as
# TARVO_FILE4 in KESTRID_RESULT_DIR (default: the user's XDG data directory) and
# removes the remote files with TARVO_RM_CMD. All of that is one session
# over one login: the program travels on the session's input, the document
# comes back on its output. TARVO_CMD, TARVO_RM_CMD and the file names are
# checked to be of their expected form and passed as data, so no value can
# change what the remote shell does. For this machine (127.0.0.1, ::1,
# localhost) the same program runs here, without ssh.
#
# A later run (the agent's master to the target is open) goes to the compiled
# half, kestrid-discovery, once the password is out of the environment: it
# opens the session on the master's socket itself and hands the run back
# here (KESTRID_FULL_PATH=1) for anything it does not take. The checks of
# the parameters and of the document are that program's, on both paths.
#
# The result file is replaced atomically and only by a well-formed document;
# a failed run leaves an earlier one in place. Exit codes: the table in remote/README.md.
set -euo pipefail

script_dir=${BASH_SOURCE[0]%/*}
[ "$script_dir" != "${BASH_SOURCE[0]}" ] || script_dir=.
readonly DISCOVERY_HELPER=$script_dir/kestrid-discovery
# shellcheck source-path=SCRIPTDIR source=password.sh
. "$script_dir/password.sh"
if [ -z "${KESTRID_FULL_PATH-}" ] && [ -x "$DISCOVERY_HELPER" ]; then
  # With a password, the helper is executed with it in a pipe; else here.
  TRANSPORT_NEXT_START=("$DISCOVERY_HELPER" run "$BASH" "$0")
  transport_take_password "$@"
  exec "$DISCOVERY_HELPER" run "$BASH" "$0" "$@"
fi
# The flag stays until the password is out of the environment: the start
# that takes it executes this script anew, which keeps to the full path.
transport_take_password "$@"
unset KESTRID_FULL_PATH
# shellcheck source-path=SCRIPTDIR source=transport.sh
. "$script_dir/transport.sh"

readonly DISCOVERY_PROGRAM=$script_dir/bremmit_a
# The session on the target; its first line is the session's remote command.
readonly DISCOVERY_SESSION=$script_dir/target/discovery.sh
readonly SESSION_COMMAND_PREFIX='# kestrid-session-command: '
# The name bremmit_a gives its document in its output directory.
readonly RESULT_NAME=sorrelin.xml
# Files this run writes stay below it (KiB): so an endless document ends
# the session that brings it (SIGXFSZ), which the document check then
# refuses as too large (it takes 64 KiB).
readonly FILE_SIZE_LIMIT_KIB=128

# Filled by check_discovery_parameters.
remote_dir=
limit=
removal=()
result_file=

# The checks are the helper's (one place for both paths); it says why it
# refuses, with its exit code.
check_discovery_parameters() {
  local checked status=0
  checked=$("$DISCOVERY_HELPER" check "$TRANSPORT_NAME") || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  {
    read -r remote_dir
    read -r limit
    read -r result_file
    read -r -a removal
  } <<<"$checked"
}

# Sets TEMPORARY_FILE to PREFIX.NNNN, a new file (never an existing one:
# noclobber opens it with O_EXCL), owner-only by the script's umask: as
# mktemp, without a process. Its name is registered for removal before the
# file is made, so that no way out leaves it.
TEMPORARY_FILE=
new_private_file() {
  local attempt
  set -o noclobber
  for attempt in 1 2 3 4 5 6 7 8; do
    TEMPORARY_FILE=$1.$RANDOM$RANDOM$attempt
    [ -e "$TEMPORARY_FILE" ] || transport_remove_at_exit "$TEMPORARY_FILE"
    if { : >"$TEMPORARY_FILE"; } 2>/dev/null; then
      set +o noclobber
      return 0
    fi
  done
  set +o noclobber
  return 1
}

# Sets DISCOVERY_COMMAND and DISCOVERY_INPUT: the session's constant command
# and its input, as kestrid-discovery builds them (target/discovery.sh).
DISCOVERY_COMMAND=
DISCOVERY_INPUT=
discovery_session() {
  local session program arguments
  { IFS= read -r -d '' session <"$DISCOVERY_SESSION"; } 2>/dev/null || :
  { IFS= read -r -d '' program <"$DISCOVERY_PROGRAM"; } 2>/dev/null || :
  DISCOVERY_COMMAND=${session%%$'\n'*}
  [[ $DISCOVERY_COMMAND == "$SESSION_COMMAND_PREFIX"* ]] ||
    fail "$EXIT_BAD_PARAMETERS" "the discovery session $DISCOVERY_SESSION is missing"
  DISCOVERY_COMMAND=${DISCOVERY_COMMAND#"$SESSION_COMMAND_PREFIX"}
  transport_sh_quote arguments "$remote_dir" "$TARVO_FILE2" "$TARVO_FILE3" "$limit" "$TRANSPORT_LOCK_WAIT" "${removal[@]}"
  transport_sh_quote program "$program"
  # One brace group (see target/discovery.sh); the here-string adds the last line end.
  DISCOVERY_INPUT="{"$'\n'"set -- $arguments"$'\n'"bremmit_a=$program"$'\n'"$session}"
}

# The document, fetched into a temporary file beside the result, then
# checked and put in place by the helper.
discover() {
  local temporary status=0
  new_private_file "${result_file%/*}/.${result_file##*/}" ||
    fail "$EXIT_RESULT_MISSING" "cannot write in ${result_file%/*}"
  temporary=$TEMPORARY_FILE
  DISCOVERY_TEMPORARY=$temporary
  if transport_is_local; then
    discover_here >"$temporary" || status=$?
  else
    discovery_session
    remote_sh_single "$DISCOVERY_COMMAND" "$DISCOVERY_INPUT" >"$temporary" || status=$?
  fi
  case $status in
    0) ;;
    "$EXIT_TIMED_OUT") fail "$EXIT_TIMED_OUT" "discovery on $TARVO_HOST took longer than $limit s" ;;
    *) fail "$EXIT_REMOTE_FAILED" "discovery on $TARVO_HOST failed (status $status)" ;;
  esac
  "$DISCOVERY_HELPER" install "$TRANSPORT_NAME" "$TARVO_HOST" "$temporary" "$result_file" || exit
  echo "$TRANSPORT_NAME: $TARVO_HOST discovered into $result_file"
}

# The temporary file of the document while it comes (see fail).
DISCOVERY_TEMPORARY=
# fail CODE MESSAGE... as transport.sh's, but a run whose document passed
# the size limit fails as "document too large" (8), whatever else its
# session's end says: ssh, and sshpass around it, die of SIGXFSZ there.
fail() {
  local code=$1
  shift
  if [ -n "$DISCOVERY_TEMPORARY" ] && [ "$code" -ne "$EXIT_RESULT_MISSING" ]; then
    "$DISCOVERY_HELPER" size "$TRANSPORT_NAME" "$TARVO_HOST" "$DISCOVERY_TEMPORARY" || exit
  fi
  echo "$TRANSPORT_NAME: $*" >&2
  exit "$code"
}

# This machine: the same program in the run's private directory, without
# the descriptor of the local lock (which nothing it leaves may hold).
discover_here() {
  transport_lock_held
  transport_private_dir
  sh "$DISCOVERY_PROGRAM" "$limit" "$TRANSPORT_PRIVATE_DIR" >&2 {TRANSPORT_LOCK_FD}>&- &
  transport_wait_child "$!" || return
  cat -- "$TRANSPORT_PRIVATE_DIR/$RESULT_NAME"
}

main() {
  transport_begin
  # The lock is waited for while the run checks its parameters and builds
  # its session's input; the session begins once it is held.
  transport_lock_begin
  # Every file this script makes is private (the result is 0600), and small.
  umask 077
  ulimit -S -f "$FILE_SIZE_LIMIT_KIB"
  check_discovery_parameters
  [ -r "$DISCOVERY_PROGRAM" ] || fail "$EXIT_BAD_PARAMETERS" "the discovery program $DISCOVERY_PROGRAM is missing"
  discover
  transport_lock_end
}

main "$@"
