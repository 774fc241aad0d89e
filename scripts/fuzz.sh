#!/usr/bin/env bash
# Builds the receive-path fuzzer (fuzz/, with Debian's clang under
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz/ and runs it
# for a bounded time, starting from the seed corpus in fuzz/corpus (which it
# reads, never writes). A finding - a crash, a sanitizer report, a reply the
# protocol does not give - ends the run with a non-zero status and leaves the
# input in build-fuzz/ as crash-* (or leak-*, timeout-*).
#
# Usage: scripts/fuzz.sh [seconds]   (default 60)
# Exit status: 0 no finding; 2 bad usage; otherwise the fuzzer's (a finding).
set -euo pipefail

readonly kDefaultSeconds=60
readonly kMaxInputBytes=4096
readonly kBuildTree=build-fuzz

work_dir=""

cleanup() {
  if [ -n "$work_dir" ]; then
    rm -rf -- "$work_dir"
  fi
}

build() {
  cmake -S fuzz -B "$kBuildTree" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$kBuildTree" -j"$(nproc)"
}

main() {
  local seconds="${1:-$kDefaultSeconds}"
  if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz.sh: seconds must be a positive whole number, not '$seconds'" >&2
    exit 2
  fi
  cd "$(dirname "$0")/.."
  scripts/deps.sh
  build
  trap cleanup EXIT
  # New inputs go to a scratch corpus; the seeds in the repository stay as
  # they are.
  work_dir="$(mktemp -d)"
  "$kBuildTree/kestrid_fuzz_receive" -max_total_time="$seconds" -max_len="$kMaxInputBytes" \
    -print_final_stats=1 -artifact_prefix="$kBuildTree/" "$work_dir" fuzz/corpus
}

main "$@"
