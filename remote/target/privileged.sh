#!/bin/sh
# Runs a program as root on this target: directly when the login user is
# root, otherwise through sudo, without a password first and then with the
# login password. The password arrives as the first line of standard input
# (through the encrypted channel) and reaches sudo only on its standard
# input, never on a command line. Exit 10 when sudo refuses, 7 when the
# program fails, so the caller tells the two apart.
#
# $1: the program text (POSIX sh), then its arguments.

readonly PRIVILEGE_REFUSED=10   # the control script's "privilege refused"
readonly REMOTE_FAILED=7        # the control script's "remote step failed"

refused() {
    printf 'privilege refused: %s\n' "$1" >&2
    exit "$PRIVILEGE_REFUSED"
}

main() {
    IFS= read -r password || :
    program=$1
    shift
    if [ "$(id -u)" -eq 0 ]; then
        /bin/sh -c "$program" sh "$@" </dev/null || exit "$REMOTE_FAILED"
        exit 0
    fi
    command -v sudo >/dev/null 2>&1 || refused "sudo is not installed"
    if sudo -n true 2>/dev/null </dev/null; then
        sudo -n /bin/sh -c "$program" sh "$@" </dev/null || exit "$REMOTE_FAILED"
        exit 0
    fi
    [ -n "$password" ] || refused "sudo asks for a password and the run has none"
    # -k: always ask, so the password line is never left for the program.
    if ! answer=$(printf '%s\n' "$password" | sudo -S -k -p '' true 2>&1); then
        refused "sudo: ${answer:-refused}"
    fi
    printf '%s\n' "$password" | sudo -S -k -p '' /bin/sh -c "$program" sh "$@" || exit "$REMOTE_FAILED"
}

main "$@"
