# The password's way out of the environment (sourced, never run), apart from
# transport.sh so that the first of a script's two starts reads only this:
# the script sources it and calls transport_take_password first of all, and
# only the second start reads the rest.
# shellcheck shell=bash

# Set by transport_take_password: the password, in memory only.
TRANSPORT_PASSWORD=
# A longer password is refused at once (status 2, as a bad parameter): the
# here-string below is a pipe only while it fits the pipe's buffer, beyond
# that the shell writes it to a temporary file.
readonly PASSWORD_MAX_BYTES=4096
readonly PASSWORD_REFUSED=2
# What the script executes once the password is in its pipe: by default
# itself anew; a script may name another program (quilm0.sh: its compiled
# half), which gets the same arguments and the pipe.
TRANSPORT_NEXT_START=()

# Counts bytes, not characters; no process.
transport_password_too_long() {
  local LC_ALL=C
  [ "${#1}" -gt "$PASSWORD_MAX_BYTES" ]
}

# Must run first, before the script forks anything: TARVO_PWD stays in the
# initial environment of a process (/proc/PID/environ) and of every subshell
# it forks, whatever `unset` does. So the script moves the password into a
# pipe and executes itself again without it; the new process reads it into
# TRANSPORT_PASSWORD (memory only) and passes it on through pipes.
transport_take_password() {
  if [ -n "${TARVO_PWD+set}" ]; then
    local password=$TARVO_PWD fd
    unset TARVO_PWD
    if transport_password_too_long "$password"; then
      echo "${0##*/}: refused a password of more than $PASSWORD_MAX_BYTES bytes" >&2
      exit "$PASSWORD_REFUSED"
    fi
    [ ${#TRANSPORT_NEXT_START[@]} -gt 0 ] || TRANSPORT_NEXT_START=("$BASH" "$0")
    # No password (none given, or the word that stands for none): no pipe,
    # so that the next start knows it without reading one.
    if [ -z "$password" ] || { [ -n "${KESTRID_KEYS_WORD-}" ] && [ "$password" = "$KESTRID_KEYS_WORD" ]; }; then
      exec "${TRANSPORT_NEXT_START[@]}" "$@"
    fi
    # A short here-string is a pipe (bash >= 5.1), never a file.
    exec {fd}<<<"$password"
    KESTRID_PASSWORD_FD=$fd exec "${TRANSPORT_NEXT_START[@]}" "$@"
  fi
  if [ -n "${KESTRID_PASSWORD_FD-}" ]; then
    IFS= read -r TRANSPORT_PASSWORD <&"$KESTRID_PASSWORD_FD" || :
    exec {KESTRID_PASSWORD_FD}<&-
    unset KESTRID_PASSWORD_FD
  fi
  # A field that stands for "no password" where the protocol cannot carry an empty one.
  [ -z "${KESTRID_KEYS_WORD-}" ] || [ "${TRANSPORT_PASSWORD-}" != "$KESTRID_KEYS_WORD" ] || TRANSPORT_PASSWORD=
  transport_take_become_password
}

# Set by transport_take_become_password: sudo's password when the console
# gives one apart from the login's (its -K), in memory only.
TRANSPORT_BECOME_PASSWORD=

# The console's channel for it: KESTRID_BECOME_FD names an inherited
# SOCK_SEQPACKET socket (never the password); one byte asks, one message
# answers (dd reads exactly one). Taken once, then closed, so that nothing
# the script starts later inherits it.
transport_take_become_password() {
  local fd=${KESTRID_BECOME_FD-}
  unset KESTRID_BECOME_FD
  [[ $fd =~ ^[0-9]{1,5}$ ]] && [ -S "/proc/self/fd/$fd" ] || return 0
  # shellcheck disable=SC2034 # transport_password (transport.sh) reads it
  TRANSPORT_BECOME_PASSWORD=$(printf '?' >&"$fd" && timeout 5 dd bs=4096 count=1 status=none <&"$fd") || :
  exec {fd}>&-
}
