# shellcheck shell=sh
# remote_uid is the lock function's (transport.sh), sent before this file:
# shellcheck disable=SC2154
# The staging of an install, on the target, as the login user: functions of
# the service runs' session (target/session.sh), sent with it. The exit
# codes are the control script's (7: a remote step failed).
#
# stage_begin DESTDIR makes this run's own directory inside DESTDIR (mktemp
# -d, owner-only) into stage (and this user's id into stage_uid); DESTDIR is made owner-only when missing and
# refused when it is a link, not a directory, another user's (root's sticky
# one, such as /tmp itself, aside), or this user's but writable by others
# without the sticky bit. The owner of a directory may rename any entry in
# it, sticky or not: in another user's DESTDIR that user could swap this
# run's directory for one of their own.
# stage_enter enters it once and checks it as it is then (the working
# directory, not a path looked up again): the files go by relative names
# into this user's own directory, which no one else may read or change,
# wherever its path leads. stage_put INDEX SIZE [last] stores the next SIZE
# bytes of standard input as ./INDEX (the last file: the rest of the
# input), refused unless exactly SIZE bytes came. stage_clear removes the
# directory and its files, then DESTDIR when nothing else is left in it.

stage_fail() {
  printf '%s\n' "$1" >&2
  exit 7
}

stage_refuse() {
  stage_fail "refused the staging directory $1: $2"
}

stage_begin() {
  stage_destdir=$1
  remote_uid
  stage_uid=$remote_uid
  [ ! -L "$stage_destdir" ] || stage_refuse "$stage_destdir" "it is a symbolic link"
  # One this run made is owner-only already; only one that was there is checked.
  if ! mkdir -m 700 -- "$stage_destdir" 2>/dev/null; then
    [ -d "$stage_destdir" ] || stage_refuse "$stage_destdir" "it is not a directory"
    [ -n "$(find "$stage_destdir" -prune \( -user "$stage_uid" -o -user 0 -perm -1000 \))" ] ||
      stage_refuse "$stage_destdir" "another user owns it"
    [ -n "$(find "$stage_destdir" -prune \( -perm -1000 -o ! \( -perm -0020 -o -perm -0002 \) \))" ] ||
      stage_refuse "$stage_destdir" "other users may write to it"
  fi
  stage=$(mktemp -d "$stage_destdir/run.XXXXXXXX") || stage_refuse "$stage_destdir" "cannot make a directory in it"
  case $stage in
    "$stage_destdir"/run.*) ;;
    *) stage_fail "no staging directory in $stage_destdir" ;;
  esac
}

stage_enter() {
  umask 077
  cd -P -- "$stage" || stage_fail "cannot enter the staging directory $stage"
  [ -n "$(find . -prune -user "$stage_uid" -perm 0700)" ] || stage_fail "$stage is not this user's owner-only directory"
}

stage_put() {
  if [ "${3:-}" = last ]; then cat >"./$1"; else head -c "$2" >"./$1"; fi
  stage_size=$(wc -c <"./$1")
  [ "${stage_size##* }" = "$2" ] || stage_fail "staged file $1 came with ${stage_size##* } bytes of $2"
}

stage_clear() {
  cd /
  case ${stage:-} in "$stage_destdir"/run.*) rm -rf -- "$stage" ;; esac
  rmdir -- "$stage_destdir" 2>/dev/null || :
}
