#!/bin/sh
# Installs a service from this run's staging directory (run as root): its
# files go into the service's own directory, each replaced whole by a rename,
# so a running executable is never overwritten in place, each with the mode
# it was staged with (never wider than on the station); the manifest lists
# every file the suite has placed for the service (those of earlier installs
# too) and is written before anything is placed, so an interrupted install
# can still be removed. Then the unit file, daemon-reload, enable and the
# verb ("install" places and enables only). A unit of that name that the
# suite did not place, anywhere on systemd's unit search path, is refused.
#
# $1 staging directory, $2 service directory, $3 unit file path, $4 unit
# name, $5 verb, $6 unit file text, then a MODE NAME pair per staged file
# (the first is the executable); the Nth pair's file is staged as $1/N-1.
# The paths of $2 and $3 are root's own (the service root, the unit directory).
set -eu

readonly MANIFEST_NAME=.manifest
readonly NEWLINE='
'
readonly REMOTE_FAILED=7   # the control script's "remote step failed"
# systemd's unit search path (system units), besides the suite's unit dir.
readonly UNIT_SEARCH_PATH="/etc/systemd/system /run/systemd/system /usr/local/lib/systemd/system /lib/systemd/system /usr/lib/systemd/system"

# fail CODE MESSAGE: the one way this program ends with an error.
fail() {
  printf '%s\n' "$2" >&2
  exit "$1"
}

# Refuses a unit of this name that the suite did not place: it is another
# service's (possibly the target's own, as ssh.service), and neither the
# install nor the removal may touch or shadow it. The unit files on the
# search path are looked at (systemd may not have loaded a new one yet),
# then systemd is asked what it has loaded under the name, whatever put it
# there: a file, a generator's output, a transient unit. Only the suite's
# own file, listed in its manifest, is not foreign.
refuse_foreign_unit() {
  unit_path=$1 manifest=$2 unit=$3
  for dir in "${unit_path%/*}" $UNIT_SEARCH_PATH; do
    path=$dir/$unit
    if { [ -e "$path" ] || [ -L "$path" ]; } && ! grep -qxF -- "$path" "$manifest" 2>/dev/null; then
      fail "$REMOTE_FAILED" "$path exists and was not placed by this suite; left alone"
    fi
  done
  shown=$(systemctl show -p LoadState -p FragmentPath -p SourcePath -- "$unit") ||
    fail "$REMOTE_FAILED" "systemd cannot say what $unit is; nothing placed"
  load_state='' fragment='' source=''
  set -f
  IFS=$NEWLINE
  for line in $shown; do
    case $line in
      LoadState=*) load_state=${line#*=} ;;
      FragmentPath=*) fragment=${line#*=} ;;
      SourcePath=*) source=${line#*=} ;;
    esac
  done
  unset IFS
  set +f
  [ "$load_state" != not-found ] || return 0
  if [ -z "$source" ] && [ "$fragment" = "$unit_path" ] && grep -qxF -- "$unit_path" "$manifest" 2>/dev/null; then
    return 0
  fi
  fail "$REMOTE_FAILED" "systemd has $unit from ${source:-${fragment:-its own memory}} ($load_state), not placed by this suite; left alone"
}

# Enters the staging directory once and checks the directory it then is (the
# working directory, which no rename can exchange): the login user's, and no
# one else may write to it. Its files are then taken by relative names, so
# no later lookup goes through a path that another user could change (the
# owner of a directory on the way may rename any entry in it, sticky or not).
enter_stage() {
  stage=$1
  owner=${SUDO_UID:-$(id -u)}
  cd -P -- "$stage" 2>/dev/null || fail "$REMOTE_FAILED" "$stage is not a directory"
  [ -n "$(find . -prune -user "$owner" ! -perm -0020 ! -perm -0002)" ] || fail "$REMOTE_FAILED" "$stage is not the login user's own"
}

write_manifest() {
  manifest=$1 service_dir=$2 unit_path=$3
  shift 3
  {
    [ -f "$manifest" ] && cat -- "$manifest"
    while [ $# -ge 2 ]; do printf '%s/%s\n' "$service_dir" "$2"; shift 2; done
    printf '%s\n' "$unit_path"
  } | sort -u >"$manifest.new"
  mv -f -- "$manifest.new" "$manifest"
}

place_file() {
  staged=$1 target=$2 mode=$3
  if [ -L "$staged" ] || [ ! -f "$staged" ]; then fail "$REMOTE_FAILED" "$staged is not a plain file"; fi
  # What an interrupted install left (a link too) goes first.
  if [ -e "$target.new" ] || [ -L "$target.new" ]; then rm -f -- "$target.new"; fi
  install -m "$mode" -- "$staged" "$target.new"
  mv -f -- "$target.new" "$target"
}

main() {
  stage=$1 service_dir=$2 unit_path=$3 unit=$4 verb=$5 unit_text=$6
  shift 6
  PATH=/usr/sbin:/usr/bin:/sbin:/bin
  umask 022
  manifest=$service_dir/$MANIFEST_NAME
  refuse_foreign_unit "$unit_path" "$manifest" "$unit"
  enter_stage "$stage"
  [ ! -L "$service_dir" ] || fail "$REMOTE_FAILED" "$service_dir is a symbolic link"
  mkdir -p -- "$service_dir"
  write_manifest "$manifest" "$service_dir" "$unit_path" "$@"
  index=0
  while [ $# -ge 2 ]; do
    place_file "./$index" "$service_dir/$2" "$1"
    index=$((index + 1))
    shift 2
  done
  # Made anew under umask 022: 0644.
  if [ -e "$unit_path.new" ] || [ -L "$unit_path.new" ]; then rm -f -- "$unit_path.new"; fi
  printf '%s\n' "$unit_text" >"$unit_path.new"
  mv -f -- "$unit_path.new" "$unit_path"
  systemctl daemon-reload
  systemctl enable "$unit"
  if [ "$verb" != install ]; then
    systemctl "$verb" "$unit"
  fi
  printf 'installed %s in %s\n' "$unit" "$service_dir"
}

main "$@"
