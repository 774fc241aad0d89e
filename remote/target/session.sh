# shellcheck shell=sh
# The facts_ variables are target/facts.sh's, stage is target/stage.sh's:
# shellcheck disable=SC2154
# The one session of an install or a removal on the target (POSIX sh, as the
# login user), after the lock function of transport.sh, target/facts.sh
# (but its last line) and target/stage.sh, with which it is sent. In the
# order of the session's output:
#
#   1. the lock on the target (remote_lock_target: status 75 busy, 73 a
#      lock file that is not the login user's own), then the line "locked";
#   2. the facts of the service, one line: "facts systemd=.. unit=..
#      manifest=.. foreign_unit=..";
#   3. the station's answer on the input: the password line (for sudo) when
#      the run goes on, the end of the input when it does not (then this
#      program ends, status 0, having changed nothing);
#   4. an install: the staging directory (stage.sh), each file from the
#      input, the root program (install.sh) from the staging directory
#      with one sudo (session_install_root), the staging directory removed
#      on every way out; a removal: the root program (remove.sh) through
#      target/privileged.sh.
#
# The station decides from the facts whether the run goes on, so it alone
# says why it does not. The root program and the privileged wrapper are
# arguments (text, not files of the target); the install's root program
# finds the staging directory in STAGE, which this program puts before it.
# Exit status: 0, 7 (a step or the root program failed), 10 (privilege
# refused).
#
# $1 install|remove, $2 the lock's wait (seconds), $3 the unit file's path,
# $4 the manifest's path, $5 the unit name, $6 target/privileged.sh, $7 the
# root program; an install then: $8 TARVO_DESTDIR, and the size in bytes of
# each file that follows the password line on the input, in order.

# The removal's root program, through target/privileged.sh: the password
# line, then the program, on its standard input.
session_root() {
  { printf '%s\n' "$session_password"; printf '%s\n' "$session_root_program"; } | (eval "$session_wrapper") 9>&-
}

# The install's root program, from the staging directory: it is written to
# ./.root there (the working directory, this user's own) and run as root,
# directly for a root login, else with sudo -n, else (sudo's 1: it wants a
# password) with sudo -S and only the password line on sudo's input, so a
# password is given only where sudo asks for one, a wrong one is tried once,
# and the program never reads it. The program's own failures are 7, so
# sudo's 1 is sudo's refusal (10, with sudo's words). Its output goes to
# files there first, so that a session cut short never stops it half-way.
session_install_root() {
  { printf "STAGE='%s'\n(\n" "$stage"; printf '%s\n' "$session_root_program"; printf ')\n[ "$?" -eq 0 ] || exit 7\n'; } >./.root
  session_status=0
  # The output files are this user's, opened here: root writes through them.
  # shellcheck disable=SC2024
  if [ "$stage_uid" -eq 0 ]; then
    /bin/sh ./.root </dev/null >./.out 2>./.err 9>&- || session_status=$?
  elif ! command -v sudo >/dev/null 2>&1; then
    session_refused "privilege refused: sudo is not installed"
  else
    sudo -n /bin/sh ./.root </dev/null >./.out 2>./.err 9>&- || session_status=$?
  fi
  if [ "$session_status" -eq 1 ]; then
    [ -n "$session_password" ] || session_refused "privilege refused: sudo asks for a password and the run has none"
    session_status=0
    # shellcheck disable=SC2024
    printf '%s\n' "$session_password" | sudo -S -k -p '' /bin/sh ./.root >./.out 2>./.err 9>&- || session_status=$?
    [ "$session_status" -ne 1 ] || session_refused "privilege refused: sudo: $(session_words ./.err)"
  fi
  session_copy ./.out
  session_copy ./.err >&2
  [ "$session_status" -eq 0 ] || exit 7
}

session_refused() {
  printf '%s\n' "$1" >&2
  exit 10
}

# session_copy FILE: FILE on the standard output, by the shell itself.
session_copy() {
  while IFS= read -r session_line || [ -n "$session_line" ]; do printf '%s\n' "$session_line"; done <"$1"
}

# session_words FILE: its lines (sudo's words), joined as sudo wrote them.
session_words() {
  session_joined=
  while IFS= read -r session_line || [ -n "$session_line" ]; do
    session_joined="${session_joined:+$session_joined
}$session_line"
  done <"$1"
  printf '%s' "${session_joined:-refused}"
}

session_install() {
  stage_destdir=$1
  shift
  trap 'session_status=$?; stage_clear; exit "$session_status"' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 141' PIPE
  stage_begin "$stage_destdir"
  case $stage in *"'"*) stage_fail "refused the staging directory $stage: a quote in its name" ;; esac
  stage_enter
  session_index=0
  while [ $# -gt 0 ]; do
    if [ $# -eq 1 ]; then stage_put "$session_index" "$1" last; else stage_put "$session_index" "$1"; fi
    session_index=$((session_index + 1))
    shift
  done
  session_install_root
}

session_main() {
  session_run=$1 session_wrapper=$6 session_root_program=$7
  remote_lock_target "$2"
  echo locked
  facts_read "$3" "$4" "$5"
  printf 'facts systemd=%s unit=%s manifest=%s foreign_unit=%s\n' \
    "$facts_systemd" "$facts_unit" "$facts_manifest" "$facts_foreign_unit"
  IFS= read -r session_password || exit 0
  shift 7
  case $session_run in
    install) session_install "$@" ;;
    remove) session_root ;;
    *) echo "unknown run $session_run" >&2; exit 7 ;;
  esac
}

session_main "$@"
