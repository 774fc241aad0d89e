#!/usr/bin/env bash
# Builds the Debian package (debian/: debhelper, dh with cmake) and checks
# it with lintian; the package lands in the source tree's top directory as
# kestrid_<version>_<arch>.deb. Install it with
#   apt-get install ./kestrid_*.deb
# dpkg-buildpackage writes beside the tree it builds, so the build runs in
# a copy of the tree in build-deb/ (the build's files stay there too).
#
# The configuration refuses a debian/changelog whose version is not
# project(VERSION)'s (CMakeLists.txt).
#
# Exit status: 0 built and lintian-clean; otherwise the failing step's.
set -euo pipefail

readonly WORK_DIR=build-deb
readonly TREE=$WORK_DIR/kestrid

# project(Kestrid VERSION x.y.z) in CMakeLists.txt, the package's version too.
project_version() {
  sed -n 's/^project(Kestrid VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt
}

# The sources only: no version control, build trees or earlier packages.
copy_tree() {
  rm -rf -- "$WORK_DIR"
  mkdir -p -- "$TREE"
  tar -c --exclude-vcs --exclude='./build*' --exclude=./kestrid-out --exclude='./kestrid_*' . |
    tar -x -C "$TREE"
}

build() {
  # As many jobs as the other scripts use, unless DEB_BUILD_OPTIONS says.
  # Options are separated by blanks, with none before the first: dpkg takes
  # a leading blank for an empty, invalid option.
  local options=${DEB_BUILD_OPTIONS-}
  [[ $options == *parallel=* ]] || options="${options:+$options }parallel=$(nproc)"
  (cd "$TREE" && DEB_BUILD_OPTIONS=$options dpkg-buildpackage -us -uc -b)
}

main() {
  cd "$(dirname "$0")/.."
  scripts/deps.sh
  copy_tree
  build
  local package
  package=$(echo "$WORK_DIR"/kestrid_"$(project_version)"_*.deb)
  rm -f -- kestrid_*.deb
  cp -- "$package" .
  lintian --fail-on error,warning --info "$WORK_DIR"/kestrid_*.changes
  echo "package.sh: built ${package##*/}; install it with: apt-get install ./${package##*/}"
}

main "$@"
