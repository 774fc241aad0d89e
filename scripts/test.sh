#!/usr/bin/env bash
# Builds and runs all tests. With --sanitize, in a separate tree built with
# AddressSanitizer and UndefinedBehaviorSanitizer (the agent too).
set -euo pipefail
cd "$(dirname "$0")/.."

tree=build
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = --sanitize ]; then
  tree=build-sanitize
  options=(-DCMAKE_BUILD_TYPE=Debug -DKESTRID_SANITIZE=ON)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi

scripts/deps.sh
cmake -S . -B "$tree" "${options[@]}" >/dev/null
cmake --build "$tree" -j"$(nproc)"
ctest --test-dir "$tree" --output-on-failure -j"$(nproc)"
