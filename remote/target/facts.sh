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
#
# Its functions set variables (facts_*) without a subshell; the service
# runs' session (target/session.sh) takes them: it is sent with this file
# but its last line, which runs facts_main.

# systemd's unit search path (system units), besides the suite's unit dir.
FACTS_UNIT_SEARCH_PATH="/etc/systemd/system /run/systemd/system /usr/local/lib/systemd/system /lib/systemd/system /usr/lib/systemd/system"

# facts_exists VARIABLE PATH: VARIABLE is yes when PATH is given and
# something (a link too) is there, else no.
facts_exists() {
  if [ -n "$2" ] && { [ -e "$2" ] || [ -L "$2" ]; }; then eval "$1=yes"; else eval "$1=no"; fi
}

# facts_foreign UNIT_PATH MANIFEST UNIT: facts_foreign_unit.
facts_foreign() {
  facts_foreign_unit=no
  [ -n "$3" ] || return 0
  for facts_dir in "${1%/*}" $FACTS_UNIT_SEARCH_PATH; do
    if { [ -e "$facts_dir/$3" ] || [ -L "$facts_dir/$3" ]; } && ! grep -qxF -- "$facts_dir/$3" "$2" 2>/dev/null; then
      facts_foreign_unit=yes
      return 0
    fi
  done
}

# facts_read UNIT_PATH MANIFEST UNIT: the service's facts (facts_systemd,
# facts_unit, facts_manifest, facts_foreign_unit).
facts_read() {
  if [ -d /run/systemd/system ]; then facts_systemd=yes; else facts_systemd=no; fi
  facts_exists facts_unit "$1"
  facts_exists facts_manifest "$2"
  facts_foreign "$1" "$2" "${3:-}"
}

# shellcheck disable=SC2154 # set by facts_exists
facts_main() {
  facts_read "${1:-}" "${2:-}" "${3:-}"
  # An unreadable boot id stays empty: it never passes for a changed one.
  { read -r boot_id </proc/sys/kernel/random/boot_id; } 2>/dev/null || boot_id=
  printf 'systemd=%s\n' "$facts_systemd"
  printf 'unit=%s\n' "$facts_unit"
  printf 'manifest=%s\n' "$facts_manifest"
  printf 'foreign_unit=%s\n' "$facts_foreign_unit"
  printf 'boot_id=%s\n' "$boot_id"
  # systemd-logind writes the first while a shutdown is scheduled; the
  # others stop new logins when one is near, under way, or during boot
  # (systemd's /run/nologin; /etc/nologin of other shutdown commands).
  facts_exists scheduled /run/systemd/shutdown/scheduled
  printf 'shutdown_scheduled=%s\n' "$scheduled"
  facts_exists run_nologin /run/nologin
  facts_exists etc_nologin /etc/nologin
  if [ "$run_nologin" = yes ] || [ "$etc_nologin" = yes ]; then nologin=yes; else nologin=no; fi
  printf 'nologin=%s\n' "$nologin"
}

facts_main "$@"
