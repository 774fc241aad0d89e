#!/bin/sh
# Reports what the service runs need to know about this target, one
# "name=value" line each: whether systemd runs, whether the service's unit
# file and manifest exist, the boot id, and the signs of a scheduled or
# running shutdown. It only reads and needs no privilege.
#
# $1: path of the service's unit file, $2: path of its manifest (either may
# be empty when the run does not ask about a service), $3: the unit's name.
# "foreign_unit" says whether a unit of that name that the manifest does not
# list exists anywhere on systemd's unit search path (the target's own, such
# as ssh.service, or another's): the suite never shadows nor touches it.

readonly UNIT_SEARCH_PATH="/etc/systemd/system /run/systemd/system /usr/local/lib/systemd/system /lib/systemd/system /usr/lib/systemd/system"

exists() {
  if [ -n "$1" ] && { [ -e "$1" ] || [ -L "$1" ]; }; then echo yes; else echo no; fi
}

foreign_unit() {
  unit_path=$1 manifest=$2 unit=$3
  [ -n "$unit" ] || { echo no; return; }
  for dir in "${unit_path%/*}" $UNIT_SEARCH_PATH; do
    path=$dir/$unit
    if [ "$(exists "$path")" = yes ] && ! grep -qxF -- "$path" "$manifest" 2>/dev/null; then
      echo yes
      return
    fi
  done
  echo no
}

main() {
  if [ -d /run/systemd/system ]; then systemd=yes; else systemd=no; fi
  # An unreadable boot id stays empty: it never passes for a changed one.
  boot_id=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null) || boot_id=
  printf 'systemd=%s\n' "$systemd"
  printf 'unit=%s\n' "$(exists "$1")"
  printf 'manifest=%s\n' "$(exists "$2")"
  printf 'foreign_unit=%s\n' "$(foreign_unit "$1" "$2" "${3:-}")"
  printf 'boot_id=%s\n' "$boot_id"
  # systemd-logind writes the first while a shutdown is scheduled; the
  # others stop new logins when one is near, under way, or during boot
  # (systemd's /run/nologin; /etc/nologin of other shutdown commands).
  printf 'shutdown_scheduled=%s\n' "$(exists /run/systemd/shutdown/scheduled)"
  if [ "$(exists /run/nologin)" = yes ] || [ "$(exists /etc/nologin)" = yes ]; then nologin=yes; else nologin=no; fi
  printf 'nologin=%s\n' "$nologin"
}

main "$@"
