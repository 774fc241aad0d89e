#!/bin/sh
# Removes a service the suite installed (run as root): stops and disables it,
# removes exactly the files its manifest lists (only those inside its own
# directory, and its unit file), the manifest, the directory when nothing
# else is left in it, and reloads. A unit that is not loaded counts as
# stopped.
#
# $1 service directory, $2 unit file path, $3 unit name.
set -eu

readonly MANIFEST_NAME=.manifest
readonly REMOTE_FAILED=7   # the control script's "remote step failed"
readonly UNIT_NOT_LOADED=5 # systemctl's status for a unit it does not know

# fail CODE MESSAGE: the one way this program ends with an error.
fail() {
  printf '%s\n' "$2" >&2
  exit "$1"
}

# Only a unit file the manifest lists is the suite's to stop and disable,
# and only while systemd has that file under the name: a generator's output
# or a transient unit of the same name is another's, and stop, disable and
# the removal of the file it shadows would all act on it (nothing is
# removed then).
stop_and_disable() {
  unit=$1 unit_path=$2 manifest=$3
  [ -e "$unit_path" ] && grep -qxF -- "$unit_path" "$manifest" || return 0
  fragment=$(systemctl show -p FragmentPath --value -- "$unit")
  [ -z "$fragment" ] || [ "$fragment" = "$unit_path" ] ||
    fail "$REMOTE_FAILED" "systemd has $unit from $fragment, not placed by this suite; nothing removed"
  status=0
  systemctl stop "$unit" || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq "$UNIT_NOT_LOADED" ] || fail "$REMOTE_FAILED" "systemctl stop $unit failed ($status); nothing removed"
  systemctl disable "$unit"
}

# The listed files, each only when it is the unit file or lies directly in
# the service directory: a damaged manifest cannot remove anything else.
remove_listed() {
  manifest=$1 service_dir=$2 unit_path=$3
  while IFS= read -r path; do
    case $path in
      "$unit_path") rm -f -- "$path" ;;
      "$service_dir"/*/* | "$service_dir"/. | "$service_dir"/..) ;;
      "$service_dir"/?*) rm -f -- "$path" ;;
    esac
  done <"$manifest"
  rm -f -- "$manifest"
}

main() {
  service_dir=$1 unit_path=$2 unit=$3
  PATH=/usr/sbin:/usr/bin:/sbin:/bin
  manifest=$service_dir/$MANIFEST_NAME
  [ -f "$manifest" ] || fail "$REMOTE_FAILED" "no manifest of $unit in $service_dir"
  stop_and_disable "$unit" "$unit_path" "$manifest"
  remove_listed "$manifest" "$service_dir" "$unit_path"
  if ! rmdir -- "$service_dir" 2>/dev/null; then
    printf '%s keeps files the suite did not place\n' "$service_dir"
  fi
  rmdir -- "$(dirname -- "$service_dir")" 2>/dev/null || :
  systemctl daemon-reload
  printf 'removed %s\n' "$unit"
}

main "$@"
