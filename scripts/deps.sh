#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is
# missing: the one list of them, used by the README's commands and by CI.
# Needs root (or sudo) only when something must be installed.
set -euo pipefail

packages=(
  # the build
  build-essential cmake qt6-base-dev qt6-qpa-plugins libgl-dev
  # the fuzzer (scripts/fuzz.sh): clang with libFuzzer and the sanitizers
  clang libclang-rt-dev
  # the remote scripts
  openssh-client sshpass coreutils util-linux
  # the test hosts (sshd, password hashes, namespaces) and the script lint
  openssh-server openssl shellcheck
  # the tests' hostile target user (renameat2) and their JSON check
  python3
  # the privilege path of the service runs against the real sudo (a test
  # host's sudoers is private to its mount namespace)
  sudo
  # the service runs' test hosts mount their private unit directory over
  # /etc/systemd/system (nothing of systemd runs)
  systemd
  # the console's line editing and its YAML inventories
  libedit-dev libyaml-cpp-dev
  # the Debian package (scripts/package.sh) and its check
  debhelper dpkg-dev fakeroot lintian
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
