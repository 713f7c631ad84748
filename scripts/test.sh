#!/usr/bin/env bash
# Builds Kelvora with its tests and runs the whole suite. Missing build and
# test packages are named and installed with apt-get first (scripts/deps.sh).
#   scripts/test.sh              the suite, the tests labelled slow (those that
#                                wait out the program's real time limits)
#                                included
#   scripts/test.sh --sanitize   the same suite built with AddressSanitizer and
#                                UndefinedBehaviorSanitizer; any report fails it
#   JOBS=N                       parallel jobs of the build and of the tests
#                                (default: every core)
#   KELVORA_TLP_REFERENCE=DIR    TLP's packages as scripts/tlp-reference.sh
#                                unpacks them (default: the build tree's
#                                tlp-reference); with them there already, no
#                                network is needed
# The end-to-end tests (ctest label e2e) run the real binary in throwaway
# namespaces, which needs root: run by another user, the script leaves them out
# and says so before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test: JOBS must be a positive whole number, not '$jobs'" >&2
  exit 2
fi
ctest_flags=()
if [[ $(id -u) -ne 0 ]]; then
  echo "test: not run as root: the end-to-end tests (label e2e) need root and will NOT run; run scripts/test.sh as root to include them"
  ctest_flags=(-LE e2e)
fi

scripts/deps.sh --test

dir=build/test
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == "--sanitize" ]]; then
  dir=build/sanitize
  flags=(-DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

reference=${KELVORA_TLP_REFERENCE:-$dir/tlp-reference}
scripts/tlp-reference.sh "$reference"
reference=$(cd "$reference" && pwd)
cmake -S . -B "$dir" "${flags[@]}" -DKELVORA_TLP_REFERENCE="$reference" >/dev/null
cmake --build "$dir" -j"$jobs"
status=0
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 "${ctest_flags[@]}" || status=$?
if [[ ${#ctest_flags[@]} -gt 0 ]]; then
  e2e=$(ctest --test-dir "$dir" -N -L e2e | sed -n 's/^Total Tests: //p')
  echo "test: ${e2e:-the} end-to-end tests (label e2e) did NOT run: they need root;" \
       "run them as root with: sudo ctest --test-dir $dir -L e2e --output-on-failure"
fi
exit $status
