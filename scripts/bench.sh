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

source scripts/release_target.sh

scripts/deps.sh --test
build_release build/bench kelvora_e2e_bench -DKELVORA_BUILD_TESTS=ON -DKELVORA_BUILD_BENCH=ON
# The sandbox's namespaces need root.
exec_as_root build/bench/bench/e2e/kelvora_e2e_bench "$@"
