#!/usr/bin/env bash
# The end-to-end benchmark (not part of the tests): the whole scripted
# successful run of a Release build, many times, in the end-to-end sandbox
# against a stand-in service that answers at once, side by side with a floor
# (the curl command sending the same two requests on one connection, plus the
# same three stand-in commands); then SIGINT-to-exit while the configuration
# request is in flight, and the cost of reading large inputs. Prints a table.
#   scripts/bench.sh [--runs N] [--scale-runs N]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --test
dir=build/bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKELVORA_BUILD_TESTS=ON -DKELVORA_BUILD_BENCH=ON >/dev/null
if ! cmake --build "$dir" -j"$(nproc)" --target kelvora_e2e_bench >"$dir/build.log" 2>&1; then
  cat "$dir/build.log" >&2
  exit 1
fi

# The sandbox's namespaces need root.
if [[ $(id -u) -eq 0 ]]; then
  exec "$dir/bench/e2e/kelvora_e2e_bench" "$@"
else
  exec sudo "$dir/bench/e2e/kelvora_e2e_bench" "$@"
fi
