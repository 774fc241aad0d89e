#!/bin/sh
# Schedules the reboot (run as root) with the target's own shutdown command,
# by its full path (a plain user's PATH often lacks /sbin), the message as one
# argument after "--": systemd's shutdown takes options anywhere on its
# command line, and a message such as "-h" or "-c" must never be one. Prints
# "accepted" as soon as shutdown has taken the order, so that a reboot "now"
# that ends the connection at once is still known as accepted.
#
# $1: when ("now" or "+minutes"), $2: the message.
set -eu

readonly REMOTE_FAILED=7   # the control script's "remote step failed"

main() {
  when=$1 message=$2
  for shutdown in /sbin/shutdown /usr/sbin/shutdown; do
    if [ -x "$shutdown" ]; then
      if [ -n "$message" ]; then
        "$shutdown" -r -- "$when" "$message"
      else
        "$shutdown" -r -- "$when"
      fi
      echo accepted
      exit 0
    fi
  done
  echo "no shutdown command in /sbin or /usr/sbin" >&2
  exit "$REMOTE_FAILED"
}

main "$@"
