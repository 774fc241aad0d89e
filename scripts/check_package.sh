#!/usr/bin/env bash
# Checks the package that scripts/package.sh built, without installing it on
# this machine: unpacks kestrid_<version>_*.deb into a temporary root and,
# as a person would, runs the console from there to discover this machine -
# once from the root directory, finding the agent by itself, once with
# --agent given as a path relative to the current directory. Checks the
# version the console and the agent's trace show, where the result lands
# (the user's XDG state directory, whatever the current one; -o), that the
# run wrote nothing into the unpacked tree (the installed /usr stays as the
# package left it), and that the documents the manual page names are
# installed, the README being the operator's page of the installed layout.
#
# Usage: scripts/check_package.sh [PACKAGE.deb]
# Exit status: 0 every check passed; 1 a check failed; 2 no package.
set -euo pipefail

readonly DISCOVERY='discover 127.0.0.1'
readonly DOC_DIR=usr/share/doc/kestrid
readonly MANUAL=usr/share/man/man1/kestrid-console.1.gz
# The documents the manual page's SEE ALSO names, under its DOC_DIR.
readonly DOCUMENTS=(README.md docs/protocol.md remote/README.md)
readonly EXIT_FAILED=1
readonly EXIT_NO_PACKAGE=2

work=""

cleanup() {
  if [ -n "$work" ]; then
    rm -rf -- "$work"
  fi
}

failed() {
  echo "check_package.sh: $*" >&2
  exit "$EXIT_FAILED"
}

project_version() {
  sed -n 's/^project(Kestrid VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt
}

# Every file of the tree with its mode, size and modification time.
snapshot() {
  find "$work/root" -printf '%p %m %s %T@\n' | sort
}

# The console from the unpacked tree, in DIR, for a user whose home is the
# work directory's: nothing of this machine's user is read or written.
discover_from() {
  local dir=$1
  shift
  (cd "$dir" && env -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR -u KESTRID_RESULT_DIR -u KESTRID_STATE_DIR \
    HOME="$work/home" "$@" -c "$DISCOVERY" </dev/null) >"$work/reply" 2>&1 ||
    failed "the discovery failed (status $?):$(printf '\n'; cat "$work/reply")"
  grep -q '^<- .* d Kestrid 0 $' "$work/reply" ||
    failed "no successful discovery reply:$(printf '\n'; cat "$work/reply")"
}

check_version() {
  local version=$1 console=$work/root/usr/bin/kestrid-console shown
  shown=$("$console" --version)
  [ "$shown" = "kestrid-console $version" ] || failed "kestrid-console --version shows \"$shown\", not $version"
}

check_trace_version() {
  local version=$1 trace=$2
  grep -q "^Application Version: TARVO $version (Linux), Build: " "$trace" ||
    failed "$trace has no version line for $version"
}

check_documents() {
  local document manual
  manual=$(zcat -- "$work/root/$MANUAL")
  grep -qF "/$DOC_DIR" <<<"$manual" || failed "the manual page does not say where the documents are (/$DOC_DIR)"
  for document in "${DOCUMENTS[@]}"; do
    [ -s "$work/root/$DOC_DIR/$document" ] || failed "/$DOC_DIR/$document is not installed"
    grep -qF "$document" <<<"$manual" || failed "the manual page does not name $document"
  done
  grep -qF /usr/bin/kestrid-console "$work/root/$DOC_DIR/README.md" ||
    failed "the installed README is not the operator's page"
  ! grep -qF scripts/run.sh "$work/root/$DOC_DIR/README.md" ||
    failed "the installed README describes the source tree (scripts/run.sh)"
}

main() {
  cd "$(dirname "$0")/.."
  local version package
  version=$(project_version)
  package=${1:-kestrid_${version}_$(dpkg --print-architecture).deb}
  [ -f "$package" ] || { echo "check_package.sh: no $package: build it with scripts/package.sh" >&2; exit "$EXIT_NO_PACKAGE"; }
  trap cleanup EXIT
  work=$(mktemp -d)
  mkdir -p -- "$work/home"
  dpkg-deb -x "$package" "$work/root"
  check_version "$version"
  check_documents
  snapshot >"$work/before"

  # The installed agent, found by the console from its own place, from a
  # directory the user may not write to.
  local output=$work/home/.local/state/tarvo/kestrid-out had_root_output=no
  [ ! -e /kestrid-out ] || had_root_output=yes
  discover_from / "$work/root/usr/bin/kestrid-console"
  [ -s "$output/127.0.0.1.xml" ] || failed "no result in $output"
  [ "$had_root_output" = yes ] || [ ! -e /kestrid-out ] || failed "the run from / wrote /kestrid-out"
  check_trace_version "$version" "$output/Kestrid.trace"
  # --agent relative to the current directory.
  discover_from "$work/root" usr/bin/kestrid-console --agent usr/libexec/kestrid/Kestrid -o "$work/out"
  [ -s "$work/out/127.0.0.1.xml" ] || failed "no result in the -o directory"

  snapshot >"$work/after"
  diff "$work/before" "$work/after" >&2 || failed "the runs changed files of the unpacked package"
  echo "check_package.sh: ${package##*/} unpacked, discovered this machine from it, wrote nothing into it"
}

main "$@"
