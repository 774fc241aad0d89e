#!/usr/bin/env bash
# Test hosts: real OpenSSH servers on loopback addresses, one per address,
# port 22, each in a mount namespace of its own, for the tests and the
# benchmark of the remote scripts.
#
#   testhosts.sh start DIR COUNT   start COUNT hosts; prints "INDEX ADDRESS" per host
#   testhosts.sh stop DIR          stop everything started in DIR (safe twice, after a crash)
#   testhosts.sh rekey DIR I       give host I a new host key and restart its sshd
#   testhosts.sh restart DIR I     restart host I's sshd (its connections end), same key
#   testhosts.sh halt DIR I        stop host I answering (its sshd and sessions end)
#   testhosts.sh run DIR I CMD...  run CMD as root inside host I's namespace
#   testhosts.sh shell DIR I NAME  make the fixture's file NAME the login user's shell on host I
#
# Each host sees private tmpfs over /tmp, /run and /home, and private copies
# of /etc/passwd, /etc/shadow and /etc/group (an overlay's upper layer over
# /etc) that add two test users (a login
# user and a plain user, names and passwords new per run, published in
# DIR/users.env and DIR/users/). So the machine's own user database is never
# written, and the users vanish with the namespaces. Before sshd starts, every
# executable tests/hosts/setup.d/* runs as root inside the namespace.
#
# A host lives as long as its holder process, which also watches the process
# that started it (KESTRID_TEST_HOSTS_OWNER, default the caller): when that
# one dies, the host ends itself, so an interrupted test leaves nothing.
# Addresses come from KESTRID_TEST_HOSTS_BASE (a /24 prefix, default
# 127.0.0), host part 2 to 254, each taken under a lock held by its holder,
# so parallel test programs and developers never collide. Needs root.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
readonly SELF
readonly FIXTURE_DIR=${SELF%/*}
# Where a host finds the fixture's own files (the setup hooks, the shims, the
# login shells): a copy in its directory, since its private /tmp may hide the
# source tree.
readonly HOST_FIXTURE=fixture
readonly SSHD=/usr/sbin/sshd
readonly LOCK_DIR=/run/lock/kestrid-testhosts
readonly ADDRESS_BASE=${KESTRID_TEST_HOSTS_BASE:-127.0.0}
readonly STAGING=/run/kestrid-host
readonly START_TIMEOUT_TENTHS=150
# What no test may change on this machine; compared at stop.
readonly GUARDED_FILES=(/etc/passwd /etc/shadow /etc/group /etc/gshadow /etc/sudoers
  /sbin/shutdown /usr/sbin/shutdown /bin/systemctl /usr/bin/systemctl /usr/bin/sudo)
readonly GUARDED_DIRS=(/etc/sudoers.d /etc/systemd/system /lib/systemd/system /opt)

die() {
  echo "testhosts.sh: $*" >&2
  exit 1
}

# ---- the machine guard -------------------------------------------------------

machine_fingerprint() {
  local path
  for path in "${GUARDED_FILES[@]}"; do
    if [ -e "$path" ]; then sha256sum "$path"; else echo "absent $path"; fi
  done
  for path in "${GUARDED_DIRS[@]}"; do
    [ -d "$path" ] && find "$path" -xdev -printf '%p %y %m %s %T@ %l\n' 2>/dev/null | sort
  done
  return 0
}

check_machine_unchanged() {
  local dir=$1
  [ -f "$dir/machine.before" ] || return 0
  if ! machine_fingerprint | cmp -s - "$dir/machine.before"; then
    echo "testhosts.sh: this machine's user database, sudoers, service manager or unit dirs CHANGED during the run:" >&2
    machine_fingerprint | diff "$dir/machine.before" - >&2 || true
    return 1
  fi
}

# ---- users -------------------------------------------------------------------

random_hex() {
  od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'
}

# Writes DIR/users.env (shell syntax) and DIR/users/<key> (one raw value each).
make_users() {
  local dir=$1 id uid
  id=$(random_hex 3)
  # A uid range no real account uses; the run's id keeps parallel runs apart.
  uid=$((3000000 + 16#$id * 2))
  mkdir -m 700 "$dir/users"
  # Quotes, "$(", "%", ";", "*" and "\" in the passwords catch any quoting fault
  # (no blank: the protocol splits its fields at blanks).
  publish_user_value "$dir" LOGIN_USER "kl$id"
  publish_user_value "$dir" LOGIN_PASSWORD "Kp$(random_hex 8)'\"\$(x)%s;*\\"
  publish_user_value "$dir" LOGIN_UID "$uid"
  publish_user_value "$dir" PLAIN_USER "kp$id"
  publish_user_value "$dir" PLAIN_PASSWORD "Kq$(random_hex 8)'\"\$(x)%s;*\\"
  publish_user_value "$dir" PLAIN_UID "$((uid + 1))"
}

publish_user_value() {
  local dir=$1 key=$2 value=$3
  printf '%s' "$value" >"$dir/users/$key"
  printf 'HOST_%s=%q\n' "$key" "$value" >>"$dir/users.env"
}

user_value() {
  cat "$1/users/$2"
}

password_hash() {
  user_value "$1" "$2" | openssl passwd -6 -stdin
}

# Private copies of the user database with the two test users added.
write_user_database() {
  local dir=$1 etc=$2 user uid
  cp /etc/passwd /etc/shadow /etc/group "$etc/"
  for user in LOGIN PLAIN; do
    uid=$(user_value "$dir" "${user}_UID")
    local name
    name=$(user_value "$dir" "${user}_USER")
    printf '%s:x:%s:%s:Kestrid test user:/home/%s:/bin/sh\n' "$name" "$uid" "$uid" "$name" >>"$etc/passwd"
    printf '%s:%s:19000:0:99999:7:::\n' "$name" "$(password_hash "$dir" "${user}_PASSWORD")" >>"$etc/shadow"
    printf '%s:x:%s:\n' "$name" "$uid" >>"$etc/group"
  done
}

# ---- address allocation ------------------------------------------------------

# Takes a free address under its lock; sets ADDRESS and LOCK_FD (the open lock
# file, inherited by the holder, which keeps it for the host's life).
take_address() {
  local part address fd
  mkdir -p "$LOCK_DIR"
  for part in $(seq 2 254); do
    address=$ADDRESS_BASE.$part
    exec {fd}>"$LOCK_DIR/$address.lock"
    if flock -n "$fd"; then
      if ! something_listens "$address"; then
        ADDRESS=$address
        LOCK_FD=$fd
        return 0
      fi
    fi
    exec {fd}>&-
  done
  die "no free address left in $ADDRESS_BASE.2-254 (is a sshd of this machine listening on 0.0.0.0:22?)"
}

something_listens() {
  (exec 3<>"/dev/tcp/$1/22") 2>/dev/null
}

# ---- one host ------------------------------------------------------------------

write_sshd_config() {
  local host_dir=$1 address=$2
  cat >"$host_dir/sshd_config" <<CONFIG
ListenAddress $address:22
HostKey $host_dir/keys/ssh_host_ed25519_key
PidFile $host_dir/sshd.pid
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
UseDNS no
PrintMotd no
MaxStartups 200
MaxSessions 50
Subsystem sftp internal-sftp
CONFIG
}

new_host_key() {
  local host_dir=$1
  rm -f "$host_dir/keys/ssh_host_ed25519_key" "$host_dir/keys/ssh_host_ed25519_key.pub"
  ssh-keygen -q -t ed25519 -N '' -C "kestrid test host" -f "$host_dir/keys/ssh_host_ed25519_key"
}

copy_fixture() {
  local target=$1/$HOST_FIXTURE item
  mkdir -p "$target"
  for item in "$FIXTURE_DIR"/*; do
    [ "$item" = "$SELF" ] || cp -r -- "$item" "$target/"
  done
}

start_host() {
  local dir=$1 index=$2 host_dir=$1/host$2
  take_address
  mkdir -p "$host_dir/keys" "$host_dir/etc"
  chmod 755 "$host_dir"
  chmod 700 "$host_dir/keys"
  # The upper layer of the host's /etc, whose mode the merged /etc takes.
  chmod 755 "$host_dir/etc"
  echo "$ADDRESS" >"$host_dir/address"
  write_sshd_config "$host_dir" "$ADDRESS"
  new_host_key "$host_dir"
  write_user_database "$dir" "$host_dir/etc"
  # The namespace's /tmp may hide DIR: the host keeps its own copy.
  cp -r "$dir/users" "$host_dir/users"
  copy_fixture "$host_dir"
  # setsid: no signal meant for the caller's terminal reaches the host.
  setsid unshare --mount --propagation private -- \
    "$SELF" _host "$dir" "$index" "$OWNER" </dev/null >>"$host_dir/host.log" 2>&1 &
  echo "$!" >"$host_dir/launcher.pid"
  exec {LOCK_FD}>&-
}

wait_until_ready() {
  local host_dir=$1 tenths=0 launcher holder
  launcher=$(cat "$host_dir/launcher.pid")
  while [ ! -e "$host_dir/ready" ]; do
    if ! kill -0 "$launcher" 2>/dev/null || [ "$tenths" -ge "$START_TIMEOUT_TENTHS" ]; then
      cat "$host_dir/host.log" >&2 || true
      die "host in $host_dir did not start"
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  holder=$(cat "$host_dir/holder.pid")
  readlink "/proc/$holder/ns/mnt" >"$host_dir/namespace"
}

# Inside the new namespace: private mounts, the setup hooks, sshd, then hold.
host_main() {
  local dir=$1 index=$2 owner=$3 host_dir=$1/host$2 address
  echo "$$" >"$host_dir/holder.pid"
  address=$(cat "$host_dir/address")
  # The user database: an overlay over the whole of /etc whose upper layer
  # holds the copies. A file bound over /etc/passwd stays on the inode it
  # was bound to, and so is dropped when the machine's /etc/passwd is
  # replaced by a rename (what useradd does); the overlay finds the copy
  # by name whatever the lower /etc does.
  mkdir -p "$host_dir/etc-work"
  mount -t overlay kestrid-etc -o "lowerdir=/etc,upperdir=$host_dir/etc,workdir=$host_dir/etc-work" /etc
  # The host dir stays reachable at its own path although /tmp, /run or
  # /home may hide it: staged in the new /run, bound back after.
  mount -t tmpfs -o mode=755 kestrid-run /run
  mkdir -p /run/sshd "$STAGING"
  mount --bind "$host_dir" "$STAGING"
  mount -t tmpfs -o mode=1777 kestrid-tmp /tmp
  mount -t tmpfs -o mode=755 kestrid-home /home
  if [ ! -e "$host_dir/address" ]; then
    mkdir -p "$host_dir"
    mount --bind "$STAGING" "$host_dir"
  fi
  make_homes "$host_dir"
  run_setup_hooks "$host_dir" "$index" "$address"
  "$SSHD" -f "$host_dir/sshd_config" -E "$host_dir/sshd.log"
  touch "$host_dir/ready"
  hold "$owner"
}

make_homes() {
  local dir=$1 user name uid
  for user in LOGIN PLAIN; do
    name=$(user_value "$dir" "${user}_USER")
    uid=$(user_value "$dir" "${user}_UID")
    mkdir -m 700 "/home/$name"
    chown "$uid:$uid" "/home/$name"
  done
}

run_setup_hooks() {
  local host_dir=$1 index=$2 address=$3 hook setup_dir=$1/$HOST_FIXTURE/setup.d
  [ -d "$setup_dir" ] || return 0
  for hook in "$setup_dir"/*; do
    if [ ! -f "$hook" ] || [ ! -x "$hook" ]; then continue; fi
    HOST_INDEX=$index HOST_ADDRESS=$address HOST_DIR=$host_dir \
      HOST_LOGIN_USER=$(user_value "$host_dir" LOGIN_USER) HOST_PLAIN_USER=$(user_value "$host_dir" PLAIN_USER) \
      HOST_LOGIN_PASSWORD=$(user_value "$host_dir" LOGIN_PASSWORD) HOST_PLAIN_PASSWORD=$(user_value "$host_dir" PLAIN_PASSWORD) \
      HOST_LOGIN_UID=$(user_value "$host_dir" LOGIN_UID) HOST_PLAIN_UID=$(user_value "$host_dir" PLAIN_UID) \
      "$hook" || die "setup hook $hook failed for host $index"
  done
}

# Holds the namespace until the owner is gone, then ends everything in it.
# (stop ends the holder with the rest; it traps nothing, so it dies at once.)
hold() {
  local owner=$1
  while kill -0 "$owner" 2>/dev/null; do
    sleep 1 || true  # a rekey or halt ends this sleep too
  done
  end_namespace_processes "$$" "$$"
}

# ---- ending processes ------------------------------------------------------------

# The processes in the mount namespaces of the given reference processes,
# but SPARED, its children (the holder's sleep) and this lister itself.
namespace_processes() {
  local spared=$1 entry pid reference parent
  shift
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    if [ "$pid" = "$spared" ] || [ "$pid" = "$BASHPID" ]; then continue; fi
    if [ -n "$spared" ] && parent_is "$entry" "$spared"; then continue; fi
    for reference in "$@"; do
      # -ef compares the namespaces' inodes without a process per entry.
      if [[ $entry/ns/mnt -ef /proc/$reference/ns/mnt ]]; then
        echo "$pid"
        break
      fi
    done
  done
}

parent_is() {
  local stat
  { read -r stat <"$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  read -r _ parent _ <<<"$stat"
  [ "$parent" = "$2" ]
}

# Ends every process in the namespaces of the REFERENCE processes but
# SPARED (and its children), all at once; the references themselves too
# unless spared.
end_namespace_processes() {
  local spared=$1 pids round reference
  shift
  for reference in "$@"; do
    [ "$(readlink "/proc/$reference/ns/mnt")" != "$(readlink /proc/1/ns/mnt)" ] ||
      die "refusing to end the machine's own namespace"
  done
  for round in TERM TERM TERM TERM TERM KILL; do
    mapfile -t pids < <(namespace_processes "$spared" "$@")
    [ ${#pids[@]} -gt 0 ] || return 0
    kill -s "$round" "${pids[@]}" 2>/dev/null || true
    sleep 0.1
  done
}

# A host that never got ready: its launcher is all there is (checked to be
# ours, since its pid may have been reused after a crash).
end_launcher() {
  local dir=$1 index=$2 pid
  pid=$(cat "$dir/host$index/launcher.pid" 2>/dev/null) || return 0
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF " _host $dir $index "; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

stop_sshd() {
  local host_dir=$1 holder
  holder=$(cat "$host_dir/holder.pid")
  end_namespace_processes "$holder" "$holder"
  rm -f "$host_dir/sshd.pid"
}

host_dir_of() {
  local dir=$1 index=$2
  [ -f "$dir/host$index/namespace" ] || die "no host $index in $dir"
  echo "$dir/host$index"
}

# A living process of the host's namespace: its holder, or (should the
# holder have been killed) its sshd; none when the host is gone.
namespace_member() {
  local host_dir=$1 file pid
  [ -f "$host_dir/namespace" ] || return 0
  # A halted host has no sshd.pid: a missing file is no failure.
  for file in "$host_dir/holder.pid" "$host_dir/sshd.pid"; do
    { read -r pid <"$file"; } 2>/dev/null || continue
    if [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$(cat "$host_dir/namespace")" ]; then
      echo "$pid"
      break
    fi
  done
}

holder_alive() {
  local host_dir=$1 holder
  holder=$(cat "$host_dir/holder.pid" 2>/dev/null) || return 1
  [ -f "$host_dir/namespace" ] &&
    [ "$(readlink "/proc/$holder/ns/mnt" 2>/dev/null)" = "$(cat "$host_dir/namespace")" ]
}

# ---- subcommands -------------------------------------------------------------------

command_start() {
  local dir=$1 count=$2 index
  [ "$(id -u)" -eq 0 ] || die "needs root (mount namespaces, sshd on port 22)"
  [[ $count =~ ^[1-9][0-9]*$ ]] || die "COUNT must be a positive number"
  [ -x "$SSHD" ] || die "$SSHD missing: install openssh-server"
  mkdir -p "$dir"
  chmod 700 "$dir"
  [ ! -e "$dir/hosts" ] || command_stop "$dir"
  OWNER=${KESTRID_TEST_HOSTS_OWNER:-$PPID}
  # A start that fails half way takes down what it started.
  trap 'stop_after_failed_start "$dir"' EXIT
  machine_fingerprint >"$dir/machine.before"
  rm -rf "$dir/users" "$dir/users.env"
  make_users "$dir"
  : >"$dir/hosts"
  for ((index = 1; index <= count; index++)); do
    start_host "$dir" "$index"
    echo "$index" >>"$dir/hosts"
  done
  for ((index = 1; index <= count; index++)); do
    wait_until_ready "$dir/host$index"
    echo "$index $(cat "$dir/host$index/address")"
  done
  trap - EXIT
}

stop_after_failed_start() {
  local status=$?
  [ "$status" -eq 0 ] || command_stop "$1" >/dev/null 2>&1
  exit "$status"
}

command_stop() {
  local dir=$1 index reference references=()
  [ -f "$dir/hosts" ] || return 0
  while read -r index; do
    reference=$(namespace_member "$dir/host$index")
    if [ -n "$reference" ]; then
      references+=("$reference")
    else
      end_launcher "$dir" "$index"
    fi
  done <"$dir/hosts"
  [ ${#references[@]} -eq 0 ] || end_namespace_processes "" "${references[@]}"
  while read -r index; do
    rm -f "$dir/host$index/namespace" "$dir/host$index/ready"
  done <"$dir/hosts"
  rm -f "$dir/hosts"
  check_machine_unchanged "$dir"
}

command_rekey() {
  local host_dir
  host_dir=$(host_dir_of "$1" "$2")
  holder_alive "$host_dir" || die "host $2 is not running"
  stop_sshd "$host_dir"
  new_host_key "$host_dir"
  command_run "$1" "$2" "$SSHD" -f "$host_dir/sshd_config" -E "$host_dir/sshd.log"
}

command_restart() {
  local host_dir
  host_dir=$(host_dir_of "$1" "$2")
  holder_alive "$host_dir" || die "host $2 is not running"
  stop_sshd "$host_dir"
  command_run "$1" "$2" "$SSHD" -f "$host_dir/sshd_config" -E "$host_dir/sshd.log"
}

command_halt() {
  local host_dir
  host_dir=$(host_dir_of "$1" "$2")
  holder_alive "$host_dir" || die "host $2 is not running"
  stop_sshd "$host_dir"
}

command_run() {
  local dir=$1 index=$2 host_dir
  shift 2
  host_dir=$(host_dir_of "$dir" "$index")
  holder_alive "$host_dir" || die "host $index is not running"
  nsenter --mount --target "$(cat "$host_dir/holder.pid")" -- "$@"
}

# Edits the host's own copy of the user database in place (the upper layer
# of the host's /etc), never the machine's.
command_shell() {
  local dir=$1 index=$2 host_dir name passwd shell
  host_dir=$(host_dir_of "$dir" "$index")
  shell=$host_dir/$HOST_FIXTURE/$3
  [ -x "$shell" ] || die "no login shell $3 in the fixture"
  name=$(user_value "$host_dir" LOGIN_USER)
  passwd=$(sed "s|^\($name:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*\):.*$|\1:$shell|" "$host_dir/etc/passwd")
  printf '%s\n' "$passwd" >"$host_dir/etc/passwd"
}

usage() {
  sed -n '5,11p' "$SELF" >&2
  exit 2
}

main() {
  local command=${1:-}
  shift || true
  # DIR as an absolute path: nsenter enters a host's namespace at its root,
  # where a relative one names nothing (and a rekey or restart would leave
  # the host down).
  [ $# -eq 0 ] || [ "$command" = _host ] || set -- "$(realpath -m -- "$1")" "${@:2}"
  case $command in
    start) [ $# -eq 2 ] || usage; command_start "$@" ;;
    stop) [ $# -eq 1 ] || usage; command_stop "$@" ;;
    rekey) [ $# -eq 2 ] || usage; command_rekey "$@" ;;
    restart) [ $# -eq 2 ] || usage; command_restart "$@" ;;
    halt) [ $# -eq 2 ] || usage; command_halt "$@" ;;
    run) [ $# -ge 3 ] || usage; command_run "$@" ;;
    shell) [ $# -eq 3 ] || usage; command_shell "$@" ;;
    _host) host_main "$@" ;;
    *) usage ;;
  esac
}

main "$@"
