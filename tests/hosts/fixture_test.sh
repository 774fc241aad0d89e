#!/bin/bash
# The test hosts hold (testhosts.sh): their user database survives the
# machine's /etc/passwd being replaced by a rename (as useradd does it),
# `stop` after `halt` stops everything and succeeds, and `rekey`/`restart`
# with a relative DIR leave the host answering. Runs as root in a private
# mount namespace of its own (ctest starts it under unshare) whose /etc is a
# private copy: the rename happens there, never to the machine's own file.
set -euo pipefail

FIXTURE=$(readlink -f "${BASH_SOURCE[0]%/*}/testhosts.sh")
readonly FIXTURE
SCRATCH=

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cleanup() {
  [ -z "$SCRATCH" ] || "$FIXTURE" stop "$SCRATCH/hosts" >/dev/null 2>&1 || true
  [ -z "$SCRATCH" ] || rm -rf -- "$SCRATCH"
}

# /etc of this namespace becomes a copy, so the test may replace its files.
private_etc() {
  [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
    fail "not in a private mount namespace (run under unshare --mount --propagation private)"
  cp -a /etc "$SCRATCH/etc"
  mount --bind "$SCRATCH/etc" /etc
}

user() {
  cat -- "$SCRATCH/hosts/users/$1"
}

# A login of the test's login user on host I (the password through a pipe).
login() {
  local index=$1 address
  address=$(cat "$SCRATCH/hosts/host$index/address")
  sshpass -d 3 ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR \
    -o ConnectTimeout=5 -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 -l "$(user LOGIN_USER)" \
    -- "$address" true 3< <(user LOGIN_PASSWORD) </dev/null
}

test_user_database_survives_a_rename() {
  cp -p /etc/passwd /etc/passwd+
  mv -f /etc/passwd+ /etc/passwd
  cp -p /etc/shadow /etc/shadow+
  mv -f /etc/shadow+ /etc/shadow
  login 1 || fail "a login after /etc/passwd was replaced by a rename"
}

test_relative_dir() {
  local command
  for command in restart rekey; do
    (cd "$SCRATCH" && "$FIXTURE" "$command" hosts 1) || fail "$command with a relative DIR"
    login 1 || fail "the host is down after $command with a relative DIR"
  done
}

# True once PID has ended (a zombie, not yet reaped by whoever took it over, counts).
gone() {
  local stat state
  for _ in $(seq 50); do
    state=$({ read -r stat <"/proc/$1/stat" && stat=${stat##*) } && echo "${stat%% *}"; } 2>/dev/null) || return 0
    [ "$state" != Z ] || return 0
    sleep 0.1
  done
  return 1
}

test_stop_after_halt() {
  local holder
  holder=$(cat "$SCRATCH/hosts/host2/holder.pid")
  "$FIXTURE" halt "$SCRATCH/hosts" 2 || fail "halt"
  "$FIXTURE" stop "$SCRATCH/hosts" || fail "stop after halt exited $?"
  gone "$holder" || fail "stop after halt left the halted host's holder"
  [ ! -e "$SCRATCH/hosts/hosts" ] || fail "stop after halt kept the host list"
}

main() {
  SCRATCH=$(mktemp -d)
  trap cleanup EXIT
  private_etc
  KESTRID_TEST_HOSTS_OWNER=$$ "$FIXTURE" start "$SCRATCH/hosts" 2 >/dev/null
  login 1 || fail "a first login"
  test_user_database_survives_a_rename
  test_relative_dir
  test_stop_after_halt
  echo "PASS"
}

main "$@"
