#!/bin/sh
# Runs a program as root on this target: directly when the login user is
# root, otherwise through sudo, without a password first and then with the
# login password. Standard input holds the password line, then the program
# (POSIX sh, its arguments set in its first line): both travel through the
# encrypted channel and reach sudo and `sh -s` only on their standard input,
# so nothing of the request stands in a command line (/proc, sudo's log) and
# no size limit of arguments applies. With -S, sudo reads only the password
# line; the rest of the input is the program. Exit 10 when sudo refuses, 7
# when the program fails, so the caller tells the two apart.

readonly PRIVILEGE_REFUSED=10   # the control script's "privilege refused"
readonly REMOTE_FAILED=7        # the control script's "remote step failed"

# fail CODE MESSAGE: the one way this program ends with an error.
fail() {
  printf '%s\n' "$2" >&2
  exit "$1"
}

main() {
  IFS= read -r password || :
  if [ "$(id -u)" -eq 0 ]; then
    /bin/sh -s || exit "$REMOTE_FAILED"
    exit 0
  fi
  command -v sudo >/dev/null 2>&1 || fail "$PRIVILEGE_REFUSED" "privilege refused: sudo is not installed"
  if sudo -n true 2>/dev/null </dev/null; then
    sudo -n /bin/sh -s || exit "$REMOTE_FAILED"
    exit 0
  fi
  [ -n "$password" ] || fail "$PRIVILEGE_REFUSED" "privilege refused: sudo asks for a password and the run has none"
  # -k: always ask, so the password line is never left for the program.
  if ! answer=$(printf '%s\n' "$password" | sudo -S -k -p '' true 2>&1); then
    fail "$PRIVILEGE_REFUSED" "privilege refused: sudo: ${answer:-refused}"
  fi
  { printf '%s\n' "$password"; cat; } | sudo -S -k -p '' /bin/sh -s || exit "$REMOTE_FAILED"
}

main
