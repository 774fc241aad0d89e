#!/bin/sh
# The staging of the service runs, on the target, as the login user:
# "begin DESTDIR" makes this run's own directory inside DESTDIR (mktemp -d,
# owner-only) and prints its path; DESTDIR is made owner-only when missing
# and refused (status 7) when it is a link, not a directory, or one that
# another user owns or may write to without the sticky bit (as /tmp has).
# "put DIR INDEX MODE" stores standard input as DIR/INDEX (whole or not at
# all) with MODE; "clear DIR DESTDIR" removes DIR and its files, then
# DESTDIR when nothing else is left in it.
set -eu

readonly REMOTE_FAILED=7   # the control script's "remote step failed"

# fail CODE MESSAGE: the one way this program ends with an error.
fail() {
  printf '%s\n' "$2" >&2
  exit "$1"
}

refuse_destdir() {
  fail "$REMOTE_FAILED" "refused the staging directory $1: $2"
}

begin() {
  destdir=$1
  [ ! -L "$destdir" ] || refuse_destdir "$destdir" "it is a symbolic link"
  [ -e "$destdir" ] || (umask 077 && mkdir -- "$destdir") 2>/dev/null || :
  [ -d "$destdir" ] || refuse_destdir "$destdir" "it is not a directory"
  if [ ! -k "$destdir" ]; then
    [ -n "$(find "$destdir" -prune -user "$(id -u)")" ] || refuse_destdir "$destdir" "another user owns it"
    [ -z "$(find "$destdir" -prune \( -perm -0020 -o -perm -0002 \))" ] || refuse_destdir "$destdir" "other users may write to it"
  fi
  mktemp -d "$destdir/run.XXXXXXXX" || refuse_destdir "$destdir" "cannot make a directory in it"
}

put() {
  dir=$1 index=$2 mode=$3
  umask 077
  cat >"$dir/.$index.part"
  chmod "$mode" "$dir/.$index.part"
  mv -f -- "$dir/.$index.part" "$dir/$index"
}

clear_run() {
  dir=$1 destdir=$2
  case $dir in "$destdir"/run.*) rm -rf -- "$dir" ;; esac
  rmdir -- "$destdir" 2>/dev/null || :
}

main() {
  action=$1
  shift
  case $action in
    begin) begin "$@" ;;
    put) put "$@" ;;
    clear) clear_run "$@" ;;
  esac
}

main "$@"
