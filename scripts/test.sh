#!/usr/bin/env bash
# Builds Kelvora with its tests and runs the whole suite.
#   scripts/test.sh              the suite
#   scripts/test.sh --sanitize   the same suite built with AddressSanitizer and
#                                UndefinedBehaviorSanitizer; any report fails it
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --test

dir=build/test
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == "--sanitize" ]]; then
  dir=build/sanitize
  flags=(-DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

scripts/tlp-reference.sh "$dir/tlp-reference"
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300
