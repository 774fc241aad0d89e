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
# The result file is replaced atomically and only by a well-formed document;
# a failed run leaves an earlier one in place. Exit codes: the table in remote/README.md.
set -euo pipefail

script_dir=${BASH_SOURCE[0]%/*}
[ "$script_dir" != "${BASH_SOURCE[0]}" ] || script_dir=.
# shellcheck source-path=SCRIPTDIR source=password.sh
. "$script_dir/password.sh"
transport_take_password "$@"
# shellcheck source-path=SCRIPTDIR source=transport.sh
. "$script_dir/transport.sh"

readonly DISCOVERY_PROGRAM=$script_dir/bremmit_a
# The name bremmit_a gives its document in its output directory.
readonly RESULT_NAME=sorrelin.xml
# The removal command may be rm, with -f at most.
readonly REMOVAL_OPTIONS=(-f)
readonly LIMIT_PATTERN='^[1-9][0-9]{0,3}$'
# The remote directory: a plain directory directly in /tmp.
readonly REMOTE_DIR_PATTERN='^/tmp/[A-Za-z0-9_][A-Za-z0-9._-]*$'
readonly PROGRAM_NAME_PATTERN='^[A-Za-z0-9_][A-Za-z0-9._-]*$'
# A fact's line of the document: its indent, and the entities of its value.
readonly FACT_INDENT='     '
readonly DOCUMENT_ENTITIES=('&lt;' '&gt;' '&amp;' '&quot;' '&apos;' '&#9;' '&#xFFFD;')

# The target side, one POSIX sh session: $1 directory, $2 program path,
# $3 result path, $4 limit, $5 the wait for the target's lock, the rest the
# removal command. The program's text
# is this session's remaining input; the document goes to standard output.
# shellcheck disable=SC2016 # expanded by the target's shell
readonly REMOTE_DISCOVERY="$REMOTE_PRIVATE_DIR_FUNCTION
$REMOTE_LOCK_FUNCTION"'
dir=$1 program=$2 result=$3 limit=$4 lock_wait=$5
shift 5
umask 077
remote_lock_target "$lock_wait" || exit 9
remote_private_dir "$dir"
cat >"$program" || { echo "cannot place $program" >&2; exit 7; }
status=0
# Read by a subshell of this shell (a fork, no second shell to start), so
# that a /tmp mounted noexec does not stop it either; without the
# descriptor of the lock, which nothing the program leaves behind may hold.
( set -- "$limit" "$dir"; . "$program" ) 9>&- >&2 || status=$?
# The shell copies the document itself, and the removal command takes the
# emptied directory too where it can (-d): a process less for each.
if [ "$status" -eq 0 ]; then
  { while IFS= read -r line || [ -n "$line" ]; do printf "%s\n" "$line"; done <"$result"; } 2>/dev/null || status=7
fi
"$@" -d -- "$program" "$result" "$dir" 2>/dev/null || { "$@" -- "$program" "$result"; rmdir -- "$dir" 2>/dev/null; }
exit "$status"'

# Filled by check_discovery_parameters.
remote_dir=
limit=
removal=()
result_file=

check_discovery_parameters() {
  local words
  read -r -a words <<<"${TARVO_CMD-}"
  [ ${#words[@]} -eq 3 ] || fail "$EXIT_BAD_PARAMETERS" "TARVO_CMD must be \"PROGRAM LIMIT OUTDIR\""
  remote_dir=${words[2]}
  limit=${words[1]}
  [[ $remote_dir =~ $REMOTE_DIR_PATTERN ]] || fail "$EXIT_BAD_PARAMETERS" "the output directory must be a directory directly in /tmp"
  [[ ${TARVO_FILE1-} =~ $PROGRAM_NAME_PATTERN ]] || fail "$EXIT_BAD_PARAMETERS" "TARVO_FILE1 must be a plain file name"
  [ "${TARVO_FILE2-}" = "$remote_dir/$TARVO_FILE1" ] || fail "$EXIT_BAD_PARAMETERS" "TARVO_FILE2 must be TARVO_FILE1 in the output directory"
  [ "${words[0]}" = "$TARVO_FILE2" ] || fail "$EXIT_BAD_PARAMETERS" "TARVO_CMD must run TARVO_FILE2"
  [[ $limit =~ $LIMIT_PATTERN ]] || fail "$EXIT_BAD_PARAMETERS" "the time limit in TARVO_CMD must be whole seconds"
  [ "${TARVO_FILE3-}" = "$remote_dir/$RESULT_NAME" ] || fail "$EXIT_BAD_PARAMETERS" "TARVO_FILE3 must be $RESULT_NAME in the output directory"
  check_removal_command
  check_result_file_name
}

check_removal_command() {
  local words word
  read -r -a words <<<"${TARVO_RM_CMD-}"
  [ "${words[0]-}" = rm ] || fail "$EXIT_BAD_PARAMETERS" "TARVO_RM_CMD must be rm"
  for word in "${words[@]:1}"; do
    [[ " ${REMOVAL_OPTIONS[*]} " == *" $word "* ]] || fail "$EXIT_BAD_PARAMETERS" "TARVO_RM_CMD may only add ${REMOVAL_OPTIONS[*]}"
  done
  removal=("${words[@]}")
}

check_result_file_name() {
  local name=${TARVO_FILE4-} dir=${KESTRID_RESULT_DIR:-}
  [ -n "$dir" ] || dir=$(default_result_dir)
  case $name in
    '' | .* | */* | *[[:space:][:cntrl:]]*) fail "$EXIT_BAD_PARAMETERS" "TARVO_FILE4 must be a plain file name not beginning with \".\"" ;;
    *.xml) ;;
    *) fail "$EXIT_BAD_PARAMETERS" "TARVO_FILE4 must end with .xml" ;;
  esac
  [ -d "$dir" ] || fail "$EXIT_BAD_PARAMETERS" "the result directory $dir does not exist"
  result_file=$dir/$name
}

# The user's own (XDG), made owner-only: the agent's working directory is
# the installed, read-only one.
default_result_dir() {
  [ -n "${XDG_DATA_HOME-}${HOME-}" ] || fail "$EXIT_BAD_PARAMETERS" "no result directory: set KESTRID_RESULT_DIR or HOME"
  local dir=${XDG_DATA_HOME:-$HOME/.local/share}/tarvo/results
  if [ ! -d "$dir" ]; then
    mkdir -p -- "$dir" 2>/dev/null || fail "$EXIT_BAD_PARAMETERS" "cannot create the result directory $dir"
    chmod 700 -- "$dir"
  fi
  echo "$dir"
}

# Sets TEMPORARY_FILE to PREFIX.NNNN, a new file (never an existing one:
# noclobber opens it with O_EXCL), owner-only by the script's umask: as
# mktemp, without a process.
TEMPORARY_FILE=
new_private_file() {
  local attempt
  set -o noclobber
  for attempt in 1 2 3 4 5 6 7 8; do
    TEMPORARY_FILE=$1.$RANDOM$RANDOM$attempt
    if { : >"$TEMPORARY_FILE"; } 2>/dev/null; then
      set +o noclobber
      return 0
    fi
  done
  set +o noclobber
  return 1
}

# The document, fetched into a temporary file beside the result.
discover() {
  local temporary status=0
  new_private_file "${result_file%/*}/.${result_file##*/}" ||
    fail "$EXIT_RESULT_MISSING" "cannot write in ${result_file%/*}"
  temporary=$TEMPORARY_FILE
  transport_remove_at_exit "$temporary"
  if transport_is_local; then
    discover_here >"$temporary" || status=$?
  else
    remote_sh_single "$REMOTE_DISCOVERY" "$remote_dir" "$TARVO_FILE2" "$TARVO_FILE3" "$limit" "$TRANSPORT_LOCK_WAIT" \
      "${removal[@]}" \
      <"$DISCOVERY_PROGRAM" >"$temporary" || status=$?
  fi
  case $status in
    0) ;;
    "$EXIT_TIMED_OUT") fail "$EXIT_TIMED_OUT" "discovery on $TARVO_HOST took longer than $limit s" ;;
    *) fail "$EXIT_REMOTE_FAILED" "discovery on $TARVO_HOST failed (status $status)" ;;
  esac
  check_document "$temporary"
  # -T: into place as that name, never into a directory (or a link to one)
  # that stands there.
  mv -f -T -- "$temporary" "$result_file" 2>/dev/null ||
    fail "$EXIT_RESULT_MISSING" "cannot install the result as $result_file (a directory stands there?)"
  echo "$TRANSPORT_NAME: $TARVO_HOST discovered into $result_file"
}

# This machine: the same program in the run's private directory.
discover_here() {
  transport_lock_held
  transport_private_dir
  sh "$DISCOVERY_PROGRAM" "$limit" "$TRANSPORT_PRIVATE_DIR" >&2 &
  transport_wait_child "$!" || return
  cat -- "$TRANSPORT_PRIVATE_DIR/$RESULT_NAME"
}

# Only the document bremmit_a writes is installed: "<host>", one line per
# fact with its escaped value, "</host>".
check_document() {
  local file=$1 line count=0 closed=
  [ -s "$file" ] || fail "$EXIT_RESULT_MISSING" "no document came back from $TARVO_HOST"
  while IFS= read -r line; do
    count=$((count + 1))
    if [ -n "$closed" ]; then
      closed=
      break
    elif [ "$count" -eq 1 ]; then
      [ "$line" = '<host>' ] || break
    elif [ "$line" = '</host>' ]; then
      closed=yes
    elif ! is_fact_line "$line"; then
      break
    fi
  done <"$file"
  [ -n "$closed" ] || fail "$EXIT_RESULT_MISSING" "the document from $TARVO_HOST is not well-formed; not installed"
}

# "     <NAME>VALUE</NAME>": NAME of a-z and _, VALUE without markup or
# control characters but the entities bremmit_a writes. Glob patterns, not
# a regular expression: bash compiles one at every use.
is_fact_line() {
  local line=$1 name value entity
  [[ $line == "$FACT_INDENT<"*">"* ]] || return 1
  name=${line#"$FACT_INDENT<"}
  name=${name%%>*}
  [[ -n $name && $name != *[!a-z_]* && $line == "$FACT_INDENT<$name>"*"</$name>" ]] || return 1
  value=${line#"$FACT_INDENT<$name>"}
  value=${value%"</$name>"}
  # Each entity becomes a plain character, so no two can join into a third.
  if [[ $value == *'&'* ]]; then
    for entity in "${DOCUMENT_ENTITIES[@]}"; do
      value=${value//"$entity"/x}
    done
  fi
  [[ $value != *[\<\>\&[:cntrl:]]* ]]
}

main() {
  transport_begin
  # The lock is waited for while the run checks its parameters and builds
  # its session's input; the session begins once it is held.
  transport_lock_begin
  # Every file this script makes is private (the result is 0600).
  umask 077
  check_discovery_parameters
  [ -r "$DISCOVERY_PROGRAM" ] || fail "$EXIT_BAD_PARAMETERS" "the discovery program $DISCOVERY_PROGRAM is missing"
  discover
  transport_lock_end
}

main "$@"
