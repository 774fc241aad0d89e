#!/bin/sh
# The staging of the service runs, on the target, as the login user:
# "begin DESTDIR" makes this run's own directory inside DESTDIR (mktemp -d,
# owner-only) and prints its path; DESTDIR is made owner-only when missing
# and refused (status 7) when it is a link, not a directory, another user's
# (root's sticky one, such as /tmp itself, aside), or this user's but
# writable by others without the sticky bit. The owner of a directory may
# rename any entry in it, sticky or not: in another user's DESTDIR that user
# could swap this run's directory for one of their own.
# "put DIR INDEX MODE" stores standard input as DIR/INDEX (whole or not at
# all) with MODE, from inside DIR once it is checked as this user's
# owner-only directory; "clear DIR DESTDIR" removes DIR and its files, then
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
  [ -n "$(find "$destdir" -prune \( -user "$(id -u)" -o -user 0 -perm -1000 \))" ] ||
    refuse_destdir "$destdir" "another user owns it"
  [ -n "$(find "$destdir" -prune \( -perm -1000 -o ! \( -perm -0020 -o -perm -0002 \) \))" ] ||
    refuse_destdir "$destdir" "other users may write to it"
  mktemp -d "$destdir/run.XXXXXXXX" || refuse_destdir "$destdir" "cannot make a directory in it"
}

# Entered once and checked as it is then (the working directory, not a path
# looked up again): the file goes by relative names into this user's own
# directory, which no one else may read or change, wherever DIR's path leads.
put() {
  dir=$1 index=$2 mode=$3
  umask 077
  cd -P -- "$dir" || fail "$REMOTE_FAILED" "cannot enter the staging directory $dir"
  [ -n "$(find . -prune -user "$(id -u)" -perm 0700)" ] || fail "$REMOTE_FAILED" "$dir is not this user's owner-only directory"
  cat >"./.$index.part"
  chmod "$mode" "./.$index.part"
  mv -f -- "./.$index.part" "./$index"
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
