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
#      input, the root program (install.sh) through target/privileged.sh,
#      the staging directory removed on every way out; a removal: the root
#      program (remove.sh) through target/privileged.sh.
#
# The station decides from the facts whether the run goes on, so it alone
# says why it does not. The root program and the privileged wrapper are
# arguments (text, not files of the target); the root program finds the
# staging directory in STAGE, which this program puts before it. Exit
# status: the wrapper's (0, 7 the program failed, 10 privilege refused), or
# 7 for a failed step here.
#
# $1 install|remove, $2 the lock's wait (seconds), $3 the unit file's path,
# $4 the manifest's path, $5 the unit name, $6 target/privileged.sh, $7 the
# root program; an install then: $8 TARVO_DESTDIR, and the size in bytes of
# each file that follows the password line on the input, in order.

session_root() {
  { printf '%s\n' "$session_password"; printf "STAGE='%s'\n" "${stage:-}"; printf '%s\n' "$session_root_program"; } |
    (eval "$session_wrapper") 9>&-
}

session_install() {
  stage_destdir=$1
  shift
  trap 'session_status=$?; stage_clear; exit "$session_status"' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  stage_begin "$stage_destdir"
  case $stage in *"'"*) stage_fail "refused the staging directory $stage: a quote in its name" ;; esac
  stage_enter
  session_index=0
  while [ $# -gt 0 ]; do
    if [ $# -eq 1 ]; then stage_put "$session_index" "$1" last; else stage_put "$session_index" "$1"; fi
    session_index=$((session_index + 1))
    shift
  done
  session_root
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
