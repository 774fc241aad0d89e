# kestrid-session-command: exec sh -c '{ read -r k </proc/sys/kernel/ostype && [ "$k" = Linux ]; } 2>/dev/null || exit 1; echo kestrid-linux-target >&2; if { true </dev/stdin; } 2>/dev/null; then . /dev/stdin; else p=$(cat) && eval "$p"; fi'
# shellcheck shell=sh
# The discovery's session on the target (POSIX sh), the one source that
# quilm0.sh and kestrid-discovery both send: the first line is the session's
# constant remote command, which checks the target's kind, prints its
# marker and reads the whole input as the shell reads a script, in blocks
# (`. /dev/stdin`; where the input cannot be opened by that name, as a
# socket cannot, through `cat`). The input is one brace group, so the shell
# runs none of it before it has read all of it (a session cut short is a
# syntax error):
#   {
#   set -- DIR PROGRAM RESULT LIMIT LOCK_WAIT RM [-f]
#   bremmit_a='the discovery program, quoted'
#   this file
#   }
# The program is placed at PROGRAM and read by a subshell (no second shell
# to start, and a /tmp mounted noexec does not stop it); the document goes
# to standard output; the removal command takes the files and the emptied
# directory. Status 9: the target's lock stayed busy, 7: a step failed.
dir=$1 program=$2 result=$3 limit=$4 lock_wait=$5
shift 5
umask 077
# The suite's lock on the target, for runs that reach it by two names: a
# file of the login user's, owner-only (made under umask 077; refused when
# it is a link or someone else's). One that an older install made wider is
# narrowed by the next service run; until then a lock another user holds
# on it is reported as held. Only shell built-ins, as every run pays for
# them. `command`: a failed redirection of exec would end the shell at once.
lock=${HOME:-/nonexistent}/.tarvo.lock
if [ -d "${HOME:-/nonexistent}" ] && command -v flock >/dev/null 2>&1; then
  if [ -L "$lock" ] || ! { command exec 9>>"$lock"; } 2>/dev/null || [ ! -f "$lock" ] || [ ! -O "$lock" ]; then
    echo "refused $lock: it is not the login user's own file" >&2
    exit 7
  fi
  if ! flock -w "$lock_wait" 9; then
    echo "target busy: another process holds the target's lock $lock" >&2
    exit 9
  fi
fi
# The directory is made anew for each run and removed after it: another
# user of the target may discover it next. One left by a run that was cut
# short is taken when it is the login user's own (test's -O: no process).
if ! mkdir -m 700 -- "$dir" 2>/dev/null; then
  if [ -L "$dir" ] || [ ! -d "$dir" ] || [ ! -O "$dir" ]; then
    echo "refused $dir: it is a link, not a directory, or not this user's" >&2
    exit 7
  fi
  chmod 700 -- "$dir"
fi
# shellcheck disable=SC2154 # set by the session's input
printf '%s' "$bremmit_a" >"$program" || { echo "cannot place $program" >&2; exit 7; }
status=0
# shellcheck disable=SC1090 # the program just placed
( set -- "$limit" "$dir"; . "$program" ) 9>&- >&2 || status=$?
# The shell copies the document itself, and the removal command takes the
# emptied directory too where it can (-d): a process less for each.
if [ "$status" -eq 0 ]; then
  { while IFS= read -r line || [ -n "$line" ]; do printf "%s\n" "$line"; done <"$result"; } 2>/dev/null || status=7
fi
"$@" -d -- "$program" "$result" "$dir" 2>/dev/null || { "$@" -- "$program" "$result"; rmdir -- "$dir" 2>/dev/null; }
exit "$status"
